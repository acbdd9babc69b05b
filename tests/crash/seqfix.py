"""Groups seqfix and fuse: seqfix killed or cut at each of its renames, on
ext4 and on exFAT through FUSE (no RENAME_NOREPLACE, no hard links)."""

import ctypes
import errno
import os
import shutil

from common import Held, IMAGE_MIB, IN_CI, SEQFIX, check, expect, run, say, sync_fs


def seqfix_cases(disk, msgs):
    def make(spool, numbers):
        spool.mkdir()
        for n in numbers:
            (spool / ("vorn.%d" % n)).write_text("mail %d\n" % n)
        sync_fs(disk.mnt)

    def expect_order(spool, numbers, when):
        names = sorted(p.name for p in spool.iterdir() if p.name.startswith("vorn."))
        wanted = sorted("vorn.%d" % (i + 1) for i in range(len(numbers)))
        expect(names == wanted, "%s: %d files, %s" % (
            when, len(names), ", ".join(sorted(set(names) ^ set(wanted))[:6])))
        for i, n in enumerate(numbers):
            text = (spool / ("vorn.%d" % (i + 1))).read_text()
            expect(text == "mail %d\n" % n, "%s: vorn.%d holds %r, not mail %d" % (
                when, i + 1, text, n))

    def after_status():
        disk.fresh("")
        spool = disk.mnt / "spool"
        numbers = [3, 7, 12, 13, 40, 41, 99, 1000]
        make(spool, numbers)
        r = run([SEQFIX, str(spool / "vorn")], check=False)
        expect(r.returncode == 0, "seqfix: status %d" % r.returncode)
        disk.cut()
        expect_order(spool, numbers, "after the cut")
    check("seqfix after-status", after_status)

    for commit in (False, True):
        def during(commit=commit):
            disk.fresh("")
            spool = disk.mnt / "spool"
            numbers = [2 * i + 2 for i in range(3000)]
            make(spool, numbers)
            out = disk.work / "seqfix.out"
            h = Held([SEQFIX, str(spool / "vorn")], hold="renameat2:1500", stdout_path=out)
            h.wait_held()
            if commit:
                sync_fs(disk.mnt)
            disk.cut(h)
            if commit:  # the renames before the hold are on the disk
                expect((spool / "vorn.1").exists(), "after the cut: no vorn.1")
            r = run([SEQFIX, str(spool / "vorn")], check=False)
            expect(r.returncode == 0, "second seqfix: status %d %s" % (
                r.returncode, r.stdout.decode()[-200:]))
            expect_order(spool, numbers, "after the second run")
        check("seqfix 3000 files, cut at rename 1500%s, then a second run" % (
            ", sync -f" if commit else ""), during)

def fuse_cases(disk, msgs):
    """seqfix on exFAT through FUSE, which has neither RENAME_NOREPLACE nor
    hard links: the file system itself, not a fault injected, sends seqfix
    the way of the empty file under each new name."""
    missing = [t for t in ("mkfs.exfat", "mount.exfat-fuse") if shutil.which(t) is None]
    if missing:
        if IN_CI:
            check("fuse: %s installed" % ", ".join(missing), lambda: expect(False, "missing"))
        else:
            say("skip fuse: %s not installed (exfatprogs, exfat-fuse)" % ", ".join(missing))
        return
    template = disk.work / "exfat.img"
    with open(template, "wb") as f:
        f.truncate(IMAGE_MIB << 20)
    run(["mkfs.exfat", str(template)])

    def fresh_exfat(numbers):
        disk.unmount()
        disk.put(template)
        disk.mounted = True  # before the call: a mount cut short is released too
        run(["mount.exfat-fuse", disk.device, str(disk.mnt)])
        spool = disk.mnt / "spool"
        spool.mkdir()
        for n in numbers:
            (spool / ("vorn.%d" % n)).write_text("mail %d\n" % n)
        return spool

    def expect_order(spool, numbers, when):
        names = sorted(p.name for p in spool.iterdir())
        wanted = sorted("vorn.%d" % (i + 1) for i in range(len(numbers)))
        expect(names == wanted, "%s: %d names, %s" % (
            when, len(names), ", ".join(sorted(set(names) ^ set(wanted))[:6])))
        for i, n in enumerate(numbers):
            text = (spool / ("vorn.%d" % (i + 1))).read_text()
            expect(text == "mail %d\n" % n, "%s: vorn.%d holds %r, not mail %d" % (
                when, i + 1, text, n))

    numbers = [3 * i + 5 for i in range(300)]

    def plain():
        spool = fresh_exfat(numbers)
        # What makes this file system the case: both calls refused.
        libc = ctypes.CDLL(None, use_errno=True)
        got = libc.renameat2(-100, str(spool / "vorn.5").encode(), -100,
                             str(spool / "vorn.1").encode(), 1)  # AT_FDCWD, RENAME_NOREPLACE
        expect(got == -1 and ctypes.get_errno() == errno.EINVAL,
               "renameat2 RENAME_NOREPLACE: %d, %s" % (got, os.strerror(ctypes.get_errno())))
        try:
            os.link(spool / "vorn.5", spool / "vorn.1")
            expect(False, "link made a hard link")
        except PermissionError:
            pass
        r = run([SEQFIX, str(spool / "vorn")], check=False)
        expect(r.returncode == 0, "seqfix: status %d %s" % (r.returncode, r.stdout.decode()[-200:]))
        expect_order(spool, numbers, "after the run")
    check("fuse: seqfix renumbers 300 files on exFAT through FUSE", plain)

    for call, at in (("rename", 120), ("unlink", 77)):
        def killed(call=call, at=at):
            spool = fresh_exfat(numbers)
            r = run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=%s:signal=KILL:when=%d" % (call, at), SEQFIX, str(spool / "vorn")],
                    check=False)
            expect(r.returncode != 0, "the killed run: status 0")
            left = {p.name: p.read_text() for p in spool.iterdir()
                    if p.name != ".seqfix-lock"}  # the killed run's lock file
            notes = [n for n in left if n.endswith(".seqfix-renaming")]
            empty = [n for n in left if not left[n] and n not in notes]
            expect(len(notes) == 1, "after the kill: notes %r" % notes)
            expect(len(empty) == (1 if call == "rename" else 0), "after the kill: empty %r" % empty)
            mail = sorted(t for n, t in left.items() if n not in notes and t)
            expect(mail == sorted("mail %d\n" % n for n in numbers),
                   "after the kill: %d mail files" % len(mail))
            r = run([SEQFIX, str(spool / "vorn")], check=False)
            out = r.stdout.decode()
            expect(r.returncode == 0, "second seqfix: status %d %s" % (r.returncode, out[-200:]))
            expect(("left empty by a stopped rename" in out) == (call == "rename"),
                   "second seqfix said: %s" % out[-300:])
            expect_order(spool, numbers, "after the second run")
        check("fuse: seqfix on exFAT killed at its %s number %d, then a second run" % (call, at),
              killed)
    disk.unmount()


