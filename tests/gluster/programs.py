"""The programs the GlusterFS group runs beside gulpit and seqfix: messages
that name themselves, a delivery held at an exact step (tests/crash/hold.c),
a board that appends under the classic lock, a reader under the lock."""

import fcntl
import os
import random
import re
import select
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


class Held:
    """A program under tests/crash/hold.c: trace=True reports every step,
    hold="CALL:N" or hold=N stops it before that step until go_on()."""

    def __init__(self, lib, argv, stdin_path=None, hold=None, trace=False):
        report_r, report_w = os.pipe()
        go_r, go_w = os.pipe()
        env = dict(os.environ, LD_PRELOAD=lib, CRASH_REPORT_FD=str(report_w),
                   CRASH_GO_FD=str(go_r))
        if trace:
            env["CRASH_TRACE"] = "1"
        if hold is not None:
            env["CRASH_HOLD"] = str(hold)
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            self.p = subprocess.Popen([str(a) for a in argv], stdin=stdin, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, env=env,
                                      pass_fds=(report_w, go_r))
        finally:
            if stdin_path:
                stdin.close()
            os.close(report_w)
            os.close(go_r)
        self.report, self.go = report_r, go_w
        self.buffer, self.lines, self.eof = b"", [], False

    def _more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.report], [], [], left)[0]:
            return False
        data = os.read(self.report, 65536)
        if not data:
            self.eof = True
            return True
        self.buffer += data
        *whole, self.buffer = self.buffer.split(b"\n")
        self.lines += [w.decode(errors="replace") for w in whole]
        return True

    def wait_held(self):
        deadline = time.monotonic() + WAIT
        for _ in range(100000):
            for line in self.lines:
                if line.startswith("held "):
                    return line
            if self.eof or not self._more(deadline):
                break
        self.kill()
        raise AssertionError("the program never reached its hold: %r" % self.lines[-3:])

    def go_on(self):
        try:
            os.write(self.go, b"g")
        except BrokenPipeError:
            pass

    def finish(self):
        try:
            os.close(self.go)
        except OSError:
            pass
        deadline = time.monotonic() + WAIT
        for _ in range(100000):
            if self.eof or not self._more(deadline):
                break
        try:
            out, _ = self.p.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the program did not end within %ds" % WAIT)
        self._closed()
        return self.p.returncode, out.decode(errors="replace")

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        try:
            self.p.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            pass
        self._closed()

    def _closed(self):
        for fd in (self.report, self.go):
            try:
                os.close(fd)
            except OSError:
                pass

    def steps(self):
        return [line.split(" ", 2)[2] for line in self.lines if line.startswith("step ")]
