"""Other programs and many deliveries at once: a writer that takes no lock
or flock only, a reader that takes none, deliveries run side by side, and
the stress group's messages and how a mailbox of them is read."""

import os
import random
import re
import select
import subprocess
import sys
import threading
import time

from common import CaseFailed, GULPIT, WAIT, expect


# --- Writers and readers that take no lock ------------------------------------

WRITER = r"""
import fcntl, os, select, sys
box, tag, how, most = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
fd = os.open(box, os.O_WRONLY | os.O_APPEND)
n = 0
for n in range(most):
    if select.select([sys.stdin], [], [], 0.002)[0]:
        break  # told to stop (its input closed)
    line = b"%s-writer line %d appended %s\n" % (tag.encode(), n, how.encode())
    if how == "fcntl":
        fcntl.lockf(fd, fcntl.LOCK_EX)
    elif how == "flock":
        fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, line)
    if how == "fcntl":
        fcntl.lockf(fd, fcntl.LOCK_UN)
    elif how == "flock":
        fcntl.flock(fd, fcntl.LOCK_UN)
else:
    n = most
print(n)
"""
WRITER_LINE = re.compile(rb"(none|flock|fcntl)-writer line (\d+) appended (?:none|flock|fcntl)\n")


class Writer:
    """Another program appending lines to the mailbox (O_APPEND) under an
    fcntl lock on the whole file (how="fcntl", never settling), under flock
    only, or with no lock ("none"), until stopped; at most `most` lines."""

    def __init__(self, box, tag, how, most=20000):
        self.tag = tag
        self.p = subprocess.Popen([sys.executable, "-c", WRITER, str(box), tag, how, str(most)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)

    def stop(self):
        """Its count of lines written."""
        try:
            out, _ = self.p.communicate(input=b"", timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.communicate(timeout=WAIT)
            raise CaseFailed("the %s writer did not stop" % self.tag)
        expect(self.p.returncode == 0, "the %s writer: status %d %r" % (
            self.tag, self.p.returncode, out[-300:]))
        return int(out.split()[-1])


def strip_writers(data, writers):
    """The bytes without the writers' lines, and what is wrong with those
    lines: each writer's lines 0 to count-1 there exactly once."""
    found = {}
    for m in WRITER_LINE.finditer(data):
        found.setdefault(m.group(1).decode(), []).append(int(m.group(2)))
    problems = []
    for tag, count in writers.items():
        got = sorted(found.get(tag, []))
        if got != list(range(count)):
            missing = sorted(set(range(count)) - set(got))
            twice = sorted({x for x in got if got.count(x) > 1}) if len(got) < 5000 else []
            problems.append("%s writer: %d of %d lines missing (first %s)%s" % (
                tag, len(missing), count, missing[:5], ", some twice: %s" % twice[:5]
                if twice else ""))
    return WRITER_LINE.sub(b"", data), problems


class PlainReader(threading.Thread):
    """Reads the whole mailbox again and again with no lock at all, as a
    reader that takes none does, and counts the NUL bytes it sees."""

    def __init__(self, box):
        super().__init__(daemon=True)
        self.box = box
        self.halt = threading.Event()
        self.readings = self.nul_readings = self.nuls = 0
        self.error = None

    def run(self):
        try:
            for _ in range(1000000):
                if self.halt.is_set():
                    break
                data = self.box.read_bytes()
                self.readings += 1
                if 0 in data:
                    self.nul_readings += 1
                    self.nuls = max(self.nuls, data.count(0))
        except Exception as e:  # reported by the case
            self.error = e


def run_deliveries(box, inputs, numbers, at_once, limit, kill_at=None):
    """Delivers message n from inputs/n for each n, `at_once` at a time;
    returns {n: (status, output)}. Bounded by `limit` seconds."""
    running = {}
    status = {}
    deadline = time.monotonic() + limit
    todo = list(numbers)
    try:
        for _ in range(20 * len(todo) + 10):
            while todo and len(running) < at_once:
                n = todo.pop(0)
                with open(inputs / str(n), "rb") as message:
                    p = subprocess.Popen([GULPIT, str(box)], stdin=message,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                running[os.pidfd_open(p.pid)] = (n, p)
            if not running:
                break
            left = deadline - time.monotonic()
            expect(left > 0, "the deliveries took more than %ds" % limit)
            ready, _, _ = select.select(list(running), [], [], left)
            for fd in ready:
                n, p = running.pop(fd)
                out = p.communicate(timeout=WAIT)[0].decode(errors="replace")
                status[n] = (p.returncode, out)
                os.close(fd)
    finally:
        for fd, (n, p) in running.items():
            p.kill()
            p.communicate(timeout=WAIT)
            os.close(fd)
    return status


STRESS_HEAD = re.compile(rb"Message-Id: <stress-(\d+)@example.org>\r\n")


def stress_message(n, size):
    """Message n, about `size` bytes: every line names it, and its text
    follows from n alone."""
    rng = random.Random(n)
    lines = ["Message-Id: <stress-%d@example.org>\n" % n, "Subject: stress %d\n" % n, "\n"]
    total = sum(map(len, lines))
    while total < size:
        line = "stress %d line %d %08x\n" % (n, len(lines), rng.getrandbits(32))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def stress_stored(text):
    """What a delivery of the text (LF lines, nothing else to convert) adds
    to the mailbox."""
    return text.replace(b"\n", b"\r\n") + b"\r\n\r\n"


def stress_parse(data, stored):
    """The numbers of the whole messages at the start of the bytes, in
    order, and the offset of whatever follows them (None: nothing)."""
    ids = []
    at = 0
    for _ in range(len(stored) + 1):
        if at == len(data):
            return ids, None
        head = STRESS_HEAD.match(data, at)
        whole = stored.get(int(head.group(1))) if head else None
        if whole is None or data[at:at + len(whole)] != whole:
            return ids, at
        ids.append(int(head.group(1)))
        at += len(whole)
    return ids, at


