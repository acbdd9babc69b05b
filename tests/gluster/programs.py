"""The programs the GlusterFS group runs beside gulpit and seqfix: messages
that name themselves, a board that appends under the classic lock, a reader
under the lock. A delivery held at an exact step is the crash suite's Held
(tests/crash/common.py)."""

import fcntl
import os
import random
import re
import subprocess
import sys
import threading
import time

WAIT = 30  # seconds any one program may take to react

HEAD = re.compile(rb"Message-Id: <g-(\d+)@example.org>\r\n")


def message(n, size):
    """Message n, about `size` bytes: every line names it."""
    rng = random.Random(n)
    lines = ["Message-Id: <g-%d@example.org>\n" % n, "Subject: shared spool %d\n" % n, "\n"]
    total = sum(map(len, lines))
    while total < size:
        line = "spool %d line %d %08x\n" % (n, len(lines), rng.getrandbits(32))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def stored(text):
    """What a delivery of the text (LF lines) adds to the mailbox."""
    return text.replace(b"\n", b"\r\n") + b"\r\n\r\n"


# On a replicated GlusterFS volume two programs that wait for the lock can
# each get a part of it (one brick, the other two) and wait for ever; a
# program there asks without waiting, again and again, as gulpit does
# (docs/operators.md, "A spool shared by several hosts").
POLL = r"""
import fcntl, time
def lock(fd, kind):
    pause = 0.001
    for _ in range(1000000):
        try:
            fcntl.lockf(fd, kind | fcntl.LOCK_NB)
            return
        except (BlockingIOError, PermissionError):
            time.sleep(pause)
            pause = min(pause * 2, 0.02)
    raise TimeoutError("the lock")
"""
exec(POLL)

WRITER = POLL + r"""
import os, select, sys
box, tag, most = sys.argv[1], sys.argv[2], int(sys.argv[3])
fd = os.open(box, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
n = 0
for n in range(most):
    if select.select([sys.stdin], [], [], 0.005)[0]:
        break
    lock(fd, fcntl.LOCK_EX)
    os.write(fd, b"%s-writer line %d under the classic lock\r\n" % (tag.encode(), n))
    fcntl.lockf(fd, fcntl.LOCK_UN)
else:
    n = most
print(n)
"""
WRITER_LINE = re.compile(rb"(\w+)-writer line (\d+) under the classic lock\r\n")


class Writer:
    """A board appending lines under a classic fcntl lock on the whole file,
    never settling, until stopped (at most `most` lines)."""

    def __init__(self, box, tag, most=5000):
        self.tag = tag
        self.p = subprocess.Popen([sys.executable, "-c", WRITER, str(box), tag, str(most)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)

    def stop(self):
        try:
            out, _ = self.p.communicate(input=b"", timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.communicate(timeout=WAIT)
            raise AssertionError("the %s writer did not stop" % self.tag)
        if self.p.returncode != 0:
            raise AssertionError("the %s writer: status %d %r" % (self.tag, self.p.returncode,
                                                                  out[-300:]))
        return int(out.split()[-1])


def strip_writers(data, counts):
    """The bytes without the writers' lines, and what is wrong with those
    lines: each writer's lines 0 to count-1 there exactly once."""
    found = {}
    for m in WRITER_LINE.finditer(data):
        found.setdefault(m.group(1).decode(), []).append(int(m.group(2)))
    problems = []
    for tag, count in counts.items():
        got = sorted(found.get(tag, []))
        if got != list(range(count)):
            missing = sorted(set(range(count)) - set(got))
            problems.append("%s writer: %d of %d lines missing (first %s), %d lines seen" % (
                tag, len(missing), count, missing[:5], len(got)))
    return WRITER_LINE.sub(b"", data), problems


def parse(data, whole):
    """The numbers of the whole messages at the start of the bytes, in
    order, and the offset of what follows them (None: nothing)."""
    ids, at = [], 0
    for _ in range(len(whole) + 1):
        if at == len(data):
            return ids, None
        head = HEAD.match(data, at)
        text = whole.get(int(head.group(1))) if head else None
        if text is None or data[at:at + len(text)] != text:
            return ids, at
        ids.append(int(head.group(1)))
        at += len(text)
    return ids, at


class LockingReader(threading.Thread):
    """Reads the whole mailbox again and again under a classic fcntl read
    lock, as a board reads it; keeps what follows the whole messages of
    each reading, and counts the readings with NUL bytes."""

    def __init__(self, box, whole):
        super().__init__(daemon=True)
        self.box, self.whole = box, whole
        self.halt = threading.Event()
        self.readings = self.nul_readings = 0
        self.rests = []
        self.error = None

    def run(self):
        try:
            for _ in range(100000):
                if self.halt.is_set():
                    break
                if not os.path.exists(self.box):
                    time.sleep(0.01)
                    continue
                fd = os.open(self.box, os.O_RDONLY)
                try:
                    lock(fd, fcntl.LOCK_SH)  # noqa: F821 - defined by POLL
                    size = os.fstat(fd).st_size
                    data = b""
                    for _ in range(1000):
                        if len(data) >= size:
                            break
                        more = os.pread(fd, size - len(data), len(data))
                        if not more:
                            break
                        data += more
                finally:
                    os.close(fd)  # the lock goes with it
                self.readings += 1
                if 0 in data:
                    self.nul_readings += 1
                data, _ = strip_writers(data, {})
                ids, rest = parse(data, self.whole)
                if rest is not None:
                    self.rests.append((len(ids), data[rest:rest + 200]))
        except Exception as e:  # reported by the case
            self.error = e
