"""Every cause of "gulpit: Can not append to" that can be made, and the
guide's command for the system's reason on each (gulpit --check as bbs)."""

import os
import shlex
import shutil
import subprocess

import docs_match
from common import INSTALLED_SPOOL, ROOT, check, expect, run


def append_reasons(pkg, tmp):
    """Every cause of "gulpit: Can not append to MAILBOX" that can be made
    here, each made in turn: gulpit as bbs says that line with status 255,
    and the command docs/operators.md gives for the system's own reason
    (gulpit --check as bbs) prints that line with the reason."""
    command = docs_match.guide_line(ROOT, r"^runuser -u bbs -- gulpit --check ")
    expect(command.endswith(" " + INSTALLED_SPOOL + "/vorn.mbx"),
           "the reason's command does not end with %s/vorn.mbx: %s" % (INSTALLED_SPOOL, command))
    base = tmp / "reasons"

    def reason_of(box):
        """The command of the guide, run on box, with the package's gulpit."""
        return run(["sh", "-c", command.replace(INSTALLED_SPOOL + "/vorn.mbx", shlex.quote(str(box)))
                    .replace("-- gulpit ", "-- %s " % shlex.quote(str(pkg.gulpit)))], check=False)

    def spool(owner="bbs", mode=0o700):
        shutil.rmtree(base, ignore_errors=True)
        s = base / "spool"
        s.mkdir(parents=True)
        base.chmod(0o755)
        shutil.chown(s, owner, owner)
        s.chmod(mode)
        return s

    def mailbox(s, owner="bbs", mode=0o600, text=b"mail\r\n"):
        box = s / "vorn.mbx"
        box.write_bytes(text)
        shutil.chown(box, owner, owner)
        box.chmod(mode)
        return box

    def no_spool():
        spool()
        return base / "missing/vorn.mbx", None

    def file_as_spool():
        spool()
        (base / "file").write_text("")
        return base / "file/vorn.mbx", None

    def roots_mailbox():
        return mailbox(spool(), owner="root", mode=0o644), None

    def roots_spool():
        return spool(owner="root", mode=0o755) / "vorn.mbx", None

    def directory_at_name():
        box = spool() / "vorn.mbx"
        box.mkdir()
        return box, None

    def fifo_at_name():
        box = spool() / "vorn.mbx"
        os.mkfifo(box)
        shutil.chown(box, "bbs", "bbs")
        return box, None

    def immutable():
        box = mailbox(spool())
        run(["chattr", "+i", str(box)])
        return box, lambda: run(["chattr", "-i", str(box)])

    def read_only_mount():
        s = spool()
        box = mailbox(s)
        run(["mount", "--bind", str(s), str(s)])
        run(["mount", "-o", "remount,bind,ro", str(s)])
        return box, lambda: run(["umount", str(s)])

    for name, make, reason in [
            ("no spool", no_spool, "No such file or directory"),
            ("a file where the spool should be", file_as_spool, "Not a directory"),
            ("root's mailbox, mode 0644", roots_mailbox, "Permission denied"),
            ("a new mailbox in root's spool", roots_spool, "Permission denied"),
            ("a directory at the name", directory_at_name, "Is a directory"),
            ("a FIFO at the name that nobody reads", fifo_at_name, "No such device or address"),
            ("chattr +i", immutable, "Operation not permitted"),
            ("a read-only mount", read_only_mount, "Read-only file system")]:
        def one(make=make, reason=reason):
            box, undo = make()
            try:
                r = subprocess.run([str(pkg.gulpit), str(box)], capture_output=True, text=True,
                                   timeout=60, input="Subject: x\n\nbody\n", user="bbs",
                                   group="bbs", extra_groups=[])
                expect((r.returncode, r.stdout) == (255, "gulpit: Can not append to %s\n" % box),
                       "gulpit: status %d, %r" % (r.returncode, r.stdout))
                r = reason_of(box)
                expect(r.returncode == 255 and r.stderr == ""
                       and r.stdout.startswith("gulpit: Can not append to %s: " % box)
                       and r.stdout.endswith(": %s\n" % reason) and r.stdout.count("\n") == 1,
                       "the command: status %d, %r %r; %r expected"
                       % (r.returncode, r.stdout, r.stderr, reason))
            finally:
                if undo:
                    undo()
        check("Can not append to: %s: the command shows %r" % (name, reason), one)

    def fine():
        # Where gulpit gets past the check, the command prints nothing and
        # changes nothing; a missing mailbox it does not create.
        s = spool()
        box = mailbox(s)
        before = (box.read_bytes(), box.stat().st_mtime_ns)
        r = reason_of(box)
        expect((r.returncode, r.stdout, r.stderr) == (0, "", "")
               and (box.read_bytes(), box.stat().st_mtime_ns) == before,
               "on a good mailbox: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))
        new = s / "carol.mbx"
        r = reason_of(new)
        expect((r.returncode, r.stdout, r.stderr) == (0, "", "") and not new.exists(),
               "a new mailbox: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))
    check("Can not append to: the command on a mailbox that takes mail", fine)
    shutil.rmtree(base, ignore_errors=True)


