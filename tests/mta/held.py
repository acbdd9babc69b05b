"""Processes held at an exact step for the mail transport suite, by what
they wait for in the kernel, never by a sleep: gulpit blocked in fcntl(2)
for a mailbox's lock that another program holds, or in read(2) for more of
its message, as /proc/PID/syscall shows it. Every wait is bounded in time
and in the number of polls. Used by tests/mta/run.py and nightly.py.
"""

import fcntl
import os
import pathlib
import signal
import subprocess
import sys
import termios
import time


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


def wait_until(what, predicate, seconds, interval=0.25):
    """Polls predicate until it is true; at most seconds, at most
    seconds/interval polls. Raises naming what was awaited."""
    deadline = time.monotonic() + seconds
    for _ in range(int(seconds / interval) + 1):
        if predicate():
            return
        if time.monotonic() > deadline:
            break
        time.sleep(interval)
    if not predicate():
        raise AssertionError("gave up after %gs waiting for %s" % (seconds, what))


# The system calls a held gulpit waits in, by machine: read(2) on standard
# input, fcntl(2) with F_OFD_SETLKW (38) or F_SETLKW (7).
SYSCALLS = {"x86_64": {"read": 0, "fcntl": 72}, "aarch64": {"read": 63, "fcntl": 25}}
F_OFD_SETLKW = getattr(fcntl, "F_OFD_SETLKW", 38)


def waiting_in(pid, call, arg, values):
    """Whether process pid is blocked in system call call with its argument
    number arg (from 0) one of values (/proc/PID/syscall: the call's number,
    then its arguments)."""
    try:
        fields = pathlib.Path("/proc/%d/syscall" % pid).read_text().split()
    except OSError:
        return False
    number = SYSCALLS[os.uname().machine][call]
    return (len(fields) > arg + 1 and fields[0] == str(number)
            and int(fields[arg + 1], 16) in values)


def gulpits_for(mailbox):
    """The pids of the gulpit processes delivering to mailbox."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "comm").read_text().strip() != "gulpit":
                continue
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        if str(mailbox).encode() in argv:
            pids.append(int(entry.name))
    return pids


def children_of(pid):
    """The processes pid made that still run (a delivery's guardian)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def has_record(path):
    """Whether the mailbox holds an undo record (a killed delivery's)."""
    try:
        os.getxattr(path, "user.gulpit-undo")
        return True
    except OSError:  # ENODATA
        return False


def pipe_holds(fd):
    """How many bytes the pipe of fd holds, unread."""
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return int.from_bytes(buf, sys.byteorder)


class LockHolder:
    """Another program that holds a classic fcntl write lock on the whole
    of a file (F_SETLKW, l_start 0, l_len 0: lockf), as a board does while
    it rewrites a mailbox, until release()."""

    SCRIPT = ("import fcntl, sys\n"
              "f = open(sys.argv[1], 'r+b')\n"
              "fcntl.lockf(f, fcntl.LOCK_EX)\n"
              "print('locked', flush=True)\n"
              "sys.stdin.read()\n")

    def __init__(self, path):
        self.p = subprocess.Popen([sys.executable, "-c", self.SCRIPT, str(path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()  # ends when the lock is held or the helper is gone
        if line != "locked\n":
            self.release()
            raise AssertionError("the lock holder did not lock %s" % path)

    def release(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


# How much of a message's text gulpit reads before it takes the lock
# (gulpit/gulpit.h): nothing is written until the sender has handed over
# more than this, or the whole message.
READ_AHEAD = 8 << 20


def kill_mid_message(gulpit, box, data, user="bbs"):
    """A delivery of data into box, as user, killed with SIGKILL in the
    middle: the first piece, padded with lines to more than gulpit reads
    before the lock, makes it take the lock, write what it read and read on
    under the lock, so after the second piece it has written most of the
    first and waits in read(2) for more; killed there together with its
    guardian (the child that would
    cut the part back before letting the lock go), it leaves the first piece
    and its undo record, as a kill of both or a power cut does.
    Every wait is on a system call, bounded."""
    p = subprocess.Popen([str(gulpit), str(box)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, user=user, group=user, extra_groups=[])
    try:
        half = len(data) // 2
        filler = b"filler line of a message killed in its middle\n"
        first = data[:half] + filler * (READ_AHEAD // len(filler) + 1)
        before = box.stat().st_size if box.exists() else 0
        for i, piece in enumerate((first, data[half:half + 1024])):
            p.stdin.write(piece)
            p.stdin.flush()
            wait_until("gulpit to read piece %d and wait for more" % (i + 1),
                       lambda: pipe_holds(p.stdin.fileno()) == 0
                       and waiting_in(p.pid, "read", 0, {0}), 30, 0.01)
        expect(box.stat().st_size > before, "gulpit wrote nothing of the first piece")
    finally:
        # The guardian first: a SIGKILL sent is taken before it runs again.
        for child in children_of(p.pid):
            os.kill(child, signal.SIGKILL)
        p.kill()
        p.wait(timeout=30)
        p.stdin.close()
    expect(p.returncode == -signal.SIGKILL, "gulpit ended with %d, not by SIGKILL" % p.returncode)
