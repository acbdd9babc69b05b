#!/usr/bin/python3
"""gulpit and seqfix against power cuts, kills and signals on real ext4, xfs
and btrfs file systems.

Run as root: tests/crash/run.py [--fs ext4,xfs,btrfs] [GROUP...]
(groups: after-status, held, killed-then-held, first-page, strace-kill,
signal, names, record, seqfix, fuse, record-room, undo-kill, undo-cut,
undo-move, undo-claims, refused-cut, writers, fusefat, stress, guard,
release; all by default)

--fs (or CRASH_FS) names the file systems, all three by default: each gets
a run of its own, in a process of its own, all at once, and their lines
come as they are made; every case's name begins with its file system.
Groups that use no image of the run's file system (fuse, fusefat, release)
and record-room (ext4's inode sizes) run on ext4 only; refused-cut on btrfs
only (ONLY_ON below says why).

Uses the release build (build/release) or the programs named by
CRASH_GULPIT and CRASH_SEQFIX. One loop device carries every image of a
run: a file system is written onto it and mounted. A power cut is a copy
of the image's backing file taken while it is mounted (what the file system
has sent to the device so far; nothing is frozen or synced first, which
would make it a sync rather than a cut); then the programs still running
are killed, the original is unmounted, and the copy comes back as a reboot
finds it: ext4's journal replayed with e2fsck -fy, then the copy written
onto the same loop device (the device number a rebooted disk keeps), btrfs
checked there read-only, and mounted (the mount replays xfs's log and
btrfs's log tree). The original is unmounted before the copy is mounted, so
no second file system with the same identity is ever seen: xfs needs no
nouuid, btrfs no new identity. The loop device stays attached for the
whole run, rather than detached and taken again, so that no other program
can take it between two cuts. Images are put with a discard (holes in the
backing file) and their data only, and copied with their holes, so xfs's
320 MiB (the smallest mkfs.xfs makes) and btrfs's 256 MiB cost little.
The after-status group's first case checks the model itself.

The fuse group writes an exFAT image onto the same loop device instead and
mounts it through FUSE (exfatprogs, exfat-fuse): a file system with neither
RENAME_NOREPLACE nor hard links, on which seqfix renames by way of an empty
file under each new name; it cuts no power (FAT keeps no order to show).

The undo groups put another program beside gulpit: a board that appends
under an fcntl lock on the whole file without settling, after a delivery,
a settle or a move killed (or the power cut) at each step; a board that
empties the mailbox or cuts it back; writers with no lock or flock only.
The guard group kills deliveries outright while their guardian runs (the
child that shares the mailbox's lock; every other group runs gulpit
without one, its fork failed by the hold library, unless a case asks):
a writer waiting for the classic lock gets it only once the killed part
is cut back. The refused-cut group gives the spool a btrfs subvolume with
its quota used up after a killed delivery, so that the next run's cut is
refused half-way. The fusefat group writes a FAT32 image onto the loop
device and mounts it
through FUSE (fusefat): it measures what mail is lost there and fails only
when it cannot measure (docs/guarantees.md says what it found).

A failure says beside it what the record shows when that is one of the
conditions that have been faults of the code before (described above
diagnose()).

A program is held at an exact file-system call by tests/crash/hold.c (an
LD_PRELOAD library, built here) and goes on when told to through a pipe;
strace kills it at any system call. Nothing waits by sleeping: every wait is
for an event, bounded in time, and every loop in count.

Every ext4 and btrfs mount uses commit=30: the journal then commits only
where a case makes it (an fsync, sync -f), never on its timer halfway
through a copy; xfs writes its log when something forces it.

The groups live in modules of their own beside this one (GROUPS below
says which), over common.py: the disk, held programs, messages, check().

Not root: skips with one line. With CI=true, a missing tool, loop device or
root is a failure.
"""

import os
import pathlib
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree


def arguments(argv):
    """The file systems asked for (--fs ext4,xfs; CRASH_FS; all by default)
    and the groups."""
    chosen, groups = None, []
    rest = list(argv)
    for _ in range(len(argv) + 1):
        if not rest:
            break
        word = rest.pop(0)
        if word == "--fs" and rest:
            chosen = [f for f in rest.pop(0).split(",") if f]
        elif word.startswith("--fs="):
            chosen = [f for f in word[len("--fs="):].split(",") if f]
        else:
            groups.append(word)
    if chosen is None:
        chosen = [os.environ["CRASH_FS"]] if os.environ.get("CRASH_FS") else ["ext4", "xfs",
                                                                               "btrfs"]
    return chosen, groups


CHOSEN, GROUP_ARGS = arguments(sys.argv[1:])
if len(CHOSEN) == 1:
    os.environ["CRASH_FS"] = CHOSEN[0]  # before common reads it
import common  # noqa: E402
from common import (Disk, FILESYSTEMS, FS, GULPIT, IMAGE_MIB, LIVE, Messages, ROOT,  # noqa: E402
                    SEQFIX, STOPPING, failed, passed, run, say, skip_or_fail)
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
from guard import guard_cases  # noqa: E402
from refused import refused_cut_cases  # noqa: E402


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
    "refused-cut": refused_cut_cases,
    "writers": writers_cases,
    "fusefat": fusefat_cases,
    "stress": stress_cases,
    "guard": guard_cases,
    "release": release_cases,
}
# Groups that run on ext4 only: fuse and fusefat put images of their own
# (exFAT, FAT32) on the device, release stops the suite itself, and
# record-room is about ext4's inode sizes (128-byte inodes hold no
# attributes; xfs's and btrfs's have no such form).
EXT4_ONLY = {"fuse", "fusefat", "release", "record-room"}
# refused-cut: btrfs, over a quota, refuses a cut half-way; the others never.
ONLY_ON = dict({g: "ext4" for g in EXT4_ONLY}, **{"refused-cut": "btrfs"})
TOOLS = {"ext4": ("mkfs.ext4", "e2fsck"), "xfs": ("mkfs.xfs",), "btrfs": ("mkfs.btrfs", "btrfs")}


def run_each(filesystems, groups):
    """One run of this suite per file system, all at once, each on a loop
    device of its own; their lines as they come (each case's name says its
    file system), then what failed on each. A run that stops (a signal to
    it, or one of its commands ended by one) stops the others, as a Ctrl-C
    would; each gives back its own mounts and loop device."""
    started = time.monotonic()
    children = {}
    sel = selectors.DefaultSelector()
    buffers = {fs: b"" for fs in filesystems}
    failures, summaries, stopped = [], {}, []

    def stop(sig, frame):
        raise KeyboardInterrupt("signal %d" % sig)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    def pump(deadline, stopping=False):
        """Passes the runs' lines on until every run has ended its output
        (or the deadline); a run that stopped stops this, unless stopping."""
        for _ in range(100000000):
            left = deadline - time.monotonic()
            if not sel.get_map() or left <= 0:
                break
            for key, _ in sel.select(None if left == float("inf") else left):
                fs = key.data
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    sel.unregister(key.fileobj)
                    data = b"\n" if buffers[fs] else b""
                    if children[fs].wait() == 130 and not stopped:
                        stopped.append("the %s run stopped" % fs)
                *lines, buffers[fs] = (buffers[fs] + data).split(b"\n")
                for line in lines:
                    text = line.decode(errors="replace")
                    if text.startswith("  failed: "):
                        failures.append(text[len("  failed: "):])
                    elif text.startswith("crash suite: ") and " passed, " in text:
                        summaries[fs] = text
                    else:
                        say(text)
            if stopped and not stopping:
                raise KeyboardInterrupt(stopped[0])

    try:
        try:
            for fs in filesystems:
                p = subprocess.Popen([sys.executable, __file__, "--fs", fs] + groups,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                children[fs] = p
                sel.register(p.stdout, selectors.EVENT_READ, fs)
            pump(float("inf"))
        except KeyboardInterrupt as e:
            stopped.append(str(e) or "interrupt")
            say("crash suite: stopping (%s)" % stopped[0])
            for sig in STOPPING:
                signal.signal(sig, signal.SIG_IGN)  # a second signal must not cut the release
            for p in children.values():
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            pump(time.monotonic() + 120, stopping=True)  # their last lines, as they release
    finally:
        for sig in STOPPING:
            signal.signal(sig, signal.SIG_IGN)
        for fs, p in children.items():
            try:
                p.wait(timeout=120)
            except subprocess.TimeoutExpired:
                say("crash suite: the %s run did not end; killed (its mounts may stay)" % fs)
                p.kill()
                p.wait()
    codes = {fs: p.returncode for fs, p in children.items()}
    if stopped or 130 in codes.values():
        say("crash suite: stopped")
        sys.exit(130)
    for fs in filesystems:
        say(summaries.get(fs, "crash suite: %s: status %s" % (fs, codes[fs])))
    say("crash suite: %s in %.0fs" % (", ".join(filesystems), time.monotonic() - started))
    for name in failures:
        say("  failed: " + name)
    sys.exit(1 if failures or any(codes.values()) else 0)


def main():
    for fs in CHOSEN:
        if fs not in FILESYSTEMS:
            say("crash suite: unknown file system %s (%s)" % (fs, ", ".join(FILESYSTEMS)))
            sys.exit(2)
    for g in GROUP_ARGS:
        if g not in GROUPS:
            say("crash suite: unknown group %s (%s)" % (g, ", ".join(GROUPS)))
            sys.exit(2)
    if os.geteuid() != 0:
        skip_or_fail("needs root (loop devices, mount)")
    if len(CHOSEN) > 1:
        run_each(CHOSEN, GROUP_ARGS)
    for tool in ("losetup", "mount", "umount", "fallocate", "strace") + TOOLS[FS]:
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
    groups = [g for g in GROUP_ARGS or list(GROUPS) if ONLY_ON.get(g, FS) == FS]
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
        say("crash suite: %s on %s images (%d MiB) on %s" % (GULPIT, FS, IMAGE_MIB, disk.device))
        for g in groups:
            group_started = time.monotonic()
            GROUPS[g](disk, msgs)
            say("crash suite: group %s took %.0fs" % (g, time.monotonic() - group_started))
    except KeyboardInterrupt as e:
        say("crash suite: %s: stopped (%s) after %d cases" % (FS, str(e) or "interrupt",
                                                             len(passed) + len(failed)))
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
    say("crash suite: %s: %d passed, %d failed in %.0fs" % (FS, len(passed), len(failed),
                                                           time.monotonic() - started))
    for name in failed:
        say("  failed: " + name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
