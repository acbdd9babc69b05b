#!/usr/bin/python3
"""gulpit and seqfix against power cuts, kills and signals on a real ext4.

Run as root: tests/crash/run.py [GROUP...]   (groups: after-status, held,
killed-then-held, first-page, strace-kill, signal, names, record, seqfix, fuse,
record-room, undo-kill, undo-cut, undo-move, undo-claims, writers, fusefat,
stress, release; all by default)

Uses the release build (build/release) or the programs named by
CRASH_GULPIT and CRASH_SEQFIX. One loop device carries every image: an ext4
file system is written onto it and mounted. A power cut is a copy of the
image's backing file taken while it is mounted; then the programs still
running are killed, the original is unmounted, the copy's journal is
replayed with e2fsck -fy, and the copy is written onto the same loop device
(the device number a rebooted disk keeps) and mounted. The loop device stays
attached for the whole run, rather than detached and taken again, so that no
other program can take it between two cuts.

The fuse group writes an exFAT image onto the same loop device instead and
mounts it through FUSE (exfatprogs, exfat-fuse): a file system with neither
RENAME_NOREPLACE nor hard links, on which seqfix renames by way of an empty
file under each new name; it cuts no power (FAT keeps no order to show).

The undo groups put another program beside gulpit: a board that appends
under an fcntl lock on the whole file without settling, after a delivery,
a settle or a move killed (or the power cut) at each step; a board that
empties the mailbox or cuts it back; writers with no lock or flock only.
The fusefat group writes a FAT32 image onto the loop device and mounts it
through FUSE (fusefat): it measures what mail is lost there and fails only
when it cannot measure (docs/guarantees.md says what it found).

A failure says beside it what the record shows when that is one of the
conditions that have been faults of the code before (described above
diagnose()).

A program is held at an exact file-system call by tests/crash/hold.c (an
LD_PRELOAD library, built here) and goes on when told to through a pipe;
strace kills it at any system call. Nothing waits by sleeping: every wait is
for an event, bounded in time, and every loop in count.

Every mount uses commit=30: the journal then commits only where a case makes
it (an fsync, sync -f), never on its timer halfway through a copy.

The groups live in modules of their own beside this one (GROUPS below
says which), over common.py: the disk, held programs, messages, check().

Not root: skips with one line. With CI=true, a missing tool, loop device or
root is a failure.
"""

import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import common  # noqa: E402
from common import (Disk, GULPIT, IMAGE_MIB, LIVE, Messages, ROOT, SEQFIX, STOPPING,  # noqa: E402
                    failed, passed, run, say, skip_or_fail)
from delivery import (after_status_cases, first_page_cases, held_cases,  # noqa: E402
                      killed_then_held_cases, signal_cases, strace_kill_cases)
from names import name_cases  # noqa: E402
from record import record_cases, record_room_cases  # noqa: E402
from seqfix import fuse_cases, seqfix_cases  # noqa: E402
from undo import undo_claims_cases, undo_cut_cases, undo_kill_cases, undo_move_cases  # noqa: E402
from writers import writers_cases  # noqa: E402
from fusefat import fusefat_cases  # noqa: E402
from stress import stress_cases  # noqa: E402
from release import release_cases  # noqa: E402


GROUPS = {
    "after-status": after_status_cases,
    "held": held_cases,
    "killed-then-held": killed_then_held_cases,
    "first-page": first_page_cases,
    "strace-kill": strace_kill_cases,
    "signal": signal_cases,
    "names": name_cases,
    "record": record_cases,
    "seqfix": seqfix_cases,
    "fuse": fuse_cases,
    "record-room": record_room_cases,
    "undo-kill": undo_kill_cases,
    "undo-cut": undo_cut_cases,
    "undo-move": undo_move_cases,
    "undo-claims": undo_claims_cases,
    "writers": writers_cases,
    "fusefat": fusefat_cases,
    "stress": stress_cases,
    "release": release_cases,
}


def main():
    if os.geteuid() != 0:
        skip_or_fail("needs root (loop devices, mount)")
    for tool in ("losetup", "mount", "umount", "mkfs.ext4", "e2fsck", "strace"):
        if shutil.which(tool) is None:
            skip_or_fail("%s is not installed" % tool)
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        skip_or_fail("no C compiler for tests/crash/hold.c")
    for prog in (GULPIT, SEQFIX):
        if not os.access(prog, os.X_OK):
            say("crash suite: FAILED: %s is not built (cmake --preset release && "
                "cmake --build --preset release)" % prog)
            sys.exit(1)
    groups = sys.argv[1:] or list(GROUPS)
    for g in groups:
        if g not in GROUPS:
            say("crash suite: unknown group %s (%s)" % (g, ", ".join(GROUPS)))
            sys.exit(2)
    started = time.monotonic()
    work = pathlib.Path(tempfile.mkdtemp(prefix="mailtools-crash-"))
    disk = None

    def stop(sig, frame):
        raise KeyboardInterrupt("signal %d" % sig)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        common.HOLD_LIB = str(work / "hold.so")
        run([compiler, "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o",
             common.HOLD_LIB, str(ROOT / "tests/crash/hold.c"), "-ldl"])
        disk = Disk(work)
        disk.attach()
        msgs = Messages(work)
        msgs.path = {"old": msgs.make("old", 6000), "a": msgs.make("a", 300 << 10),
                     "b": msgs.make("b", 3000), "big": msgs.make("big", 120 << 10),
                     "m30": msgs.make("m30", 30 << 10), "c": msgs.make("c", 2000),
                     # Longer than the text read before the lock (8 MiB less
                     # two blocks of 128 KiB, once converted): several
                     # writes, for a delivery killed halfway. After "old"
                     # the rest begins in the last 512 bytes of a page and
                     # ends before the next 1 MiB, so that the last write
                     # begins there (the first-page group); the name's
                     # length sets the lines' and so where that is.
                     "long": msgs.make("long", common.READ_AHEAD - (284 << 10),
                                       "over-read-ahead")}
        say("crash suite: %s on %s, images of %d MiB" % (GULPIT, disk.device, IMAGE_MIB))
        for g in groups:
            group_started = time.monotonic()
            GROUPS[g](disk, msgs)
            say("crash suite: group %s took %.0fs" % (g, time.monotonic() - group_started))
    except KeyboardInterrupt as e:
        say("crash suite: stopped (%s) after %d cases" % (str(e) or "interrupt", len(passed) +
                                                          len(failed)))
        sys.exit(130)
    finally:
        # A second signal must not cut the release short.
        for sig in STOPPING:
            signal.signal(sig, signal.SIG_IGN)
        for h in list(LIVE):
            h.kill()
        if disk is not None:
            disk.release()
        shutil.rmtree(work, ignore_errors=True)
    say("crash suite: %d passed, %d failed in %.0fs" % (len(passed), len(failed),
                                                       time.monotonic() - started))
    for name in failed:
        say("  failed: " + name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
