"""Group release: the suite, stopped at any point, gives back every mount
and loop device it took."""

import os
import re
import shutil
import sys

from common import FS, GULPIT, ROOT, SEQFIX, check, expect, run


# --- The suite's own release ------------------------------------------------

def mounts_under(path):
    """The mount points at or below `path`, deepest first."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split(" ")[4].replace("\\040", " ")
            if point == str(path) or point.startswith(str(path) + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def loops_under(path):
    """The loop devices whose backing file is at or below `path`."""
    r = run(["losetup", "-l", "-n", "-O", "NAME,BACK-FILE"], check=False)
    found = []
    for line in r.stdout.decode().splitlines():
        fields = line.split(None, 1)
        if len(fields) == 2 and fields[1].startswith(str(path) + "/"):
            found.append(fields[0])
    return found


def release_cases(disk, msgs):
    """This suite stopped right after one of its mounts is made (the mount
    command ended by a SIGINT, as a Ctrl-C sends it to the whole process
    group, once its mount(2) is done): it stops, and leaves no mount, no
    loop device and no file behind; a run on one file system, and one on
    two at once (a process for each, both stopped so)."""
    def case(filesystems, said):
        inner = disk.work / "inner"
        inner.mkdir()
        log = disk.work / "inner-strace.log"
        env = dict(os.environ, TMPDIR=str(inner), CRASH_GULPIT=GULPIT, CRASH_SEQFIX=SEQFIX)
        suite = str(ROOT / "tests/crash/run.py")
        try:
            r = run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=mount",
                     "-e", "inject=mount:signal=INT", sys.executable, suite, "--fs",
                     filesystems, "after-status"],
                    check=False, timeout=180, env=env)
            out = r.stdout.decode(errors="replace")
            mounted = [line for line in log.read_text().splitlines()
                       # (two processes at once: a call's line may be split
                       # into its start, "<unfinished ...>", and its end)
                       if re.match(r"\d+ +(mount\(|<\.\.\. mount resumed>).*\) += 0$", line)]
            expect(mounted, "the inner run's mount was never made:\n" + log.read_text())
            expect(r.returncode == 130 and said in out,
                   "the inner run did not stop (status %d):\n%s" % (r.returncode, out[-2000:]))
            left = mounts_under(inner) + loops_under(inner)
            expect(not left, "the stopped run left %s behind" % ", ".join(left))
            files = [str(p.relative_to(inner)) for p in inner.rglob("*")]
            expect(not files, "the stopped run left %s behind" % ", ".join(files[:5]))
        finally:
            for point in mounts_under(inner):
                run(["umount", "-l", point], check=False)
            for device in loops_under(inner):
                run(["losetup", "-d", device], check=False)
            shutil.rmtree(inner, ignore_errors=True)
    check("release: the suite stopped right after a mount leaves nothing behind",
          lambda: case(FS, "crash suite: %s: stopped" % FS))
    check("release: the suite on two file systems at once, stopped right after a mount, "
          "leaves nothing behind", lambda: case("ext4,xfs", "crash suite: stopped"))


