"""Group guard: a delivery killed outright while its guardian runs (the
child that shares the mailbox's open file description, and so its lock).
Another program that waits for the classic lock on the whole file gets it
only once the killed delivery's part is cut back: its text follows the
earlier mail byte for byte, whatever it is (the killed message itself, or
text that begins as it did), and nothing of the killed delivery stays."""

import os
import select
import signal
import subprocess
import sys
import time

from common import (WAIT, CaseFailed, check, deliver, expect, gulpit, record_of, short_step,
                    trace_delivery)
from undo import board_text, expect_bytes

# Another program's append as a well-behaved writer makes it: a try at the
# classic lock on the whole file (F_SETLK), "busy" when it is held, then
# the wait for it (F_SETLKW); the size it finds once it holds it; its text
# appended and synced.
WRITER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("busy", flush=True)
    fcntl.lockf(fd, fcntl.LOCK_EX)
print("size %d" % os.fstat(fd).st_size, flush=True)
with open(sys.argv[2], "rb") as f:
    os.write(fd, f.read())
os.fsync(fd)
os.close(fd)
"""


class Writer:
    def __init__(self, box, text_path):
        self.p = subprocess.Popen([sys.executable, "-c", WRITER, str(box), str(text_path)],
                                  stdout=subprocess.PIPE)
        self.buffer = b""

    def line(self):
        """The writer's next line ("" at its end), within WAIT seconds."""
        for _ in range(1000):
            if b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                return line.decode()
            ready, _, _ = select.select([self.p.stdout], [], [], WAIT)
            if not ready:
                self.p.kill()
                raise CaseFailed("the writer said nothing within %ds" % WAIT)
            data = os.read(self.p.stdout.fileno(), 4096)
            if not data:
                return ""
            self.buffer += data
        return ""

    def finish(self):
        try:
            status = self.p.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise CaseFailed("the writer did not end within %ds" % WAIT)
        self.p.stdout.close()
        expect(status == 0, "the writer: status %d" % status)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def expect_guardian(h, box):
    """The held delivery has one child, its guardian: in a session of its
    own, named gulpit-guard, its standard streams on /dev/null (a transport reading gulpit's
    output to its end never waits for it), holding only the mailbox and
    its socket besides."""
    kids = children(h.p.pid)
    expect(len(kids) == 1, "the delivery's children: %r" % kids)
    g = kids[0]
    # The delivery goes on from the fork at once (its message was read
    # before the lock), so it can be held before the guardian has set
    # itself up: wait, bounded, until the guardian waits on its socket, the
    # last of its steps (read(2), call 0, on a descriptor above 2).
    deadline = time.monotonic() + WAIT
    for _ in range(100000):
        try:
            with open("/proc/%d/syscall" % g) as f:
                call = f.read().split()
        except OSError:
            call = []
        if len(call) > 1 and call[0] == "0" and int(call[1], 16) > 2:
            break
        if time.monotonic() > deadline:
            raise CaseFailed("the guardian never waited on its socket: %r" % call)
        time.sleep(0.001)
    expect(os.getsid(g) == g, "the guardian's session is %d, not its own" % os.getsid(g))
    with open("/proc/%d/comm" % g) as f:
        name = f.read().strip()
    expect(name == "gulpit-guard", "the guardian is named %r" % name)
    fds = {int(n): os.readlink("/proc/%d/fd/%s" % (g, n)) for n in os.listdir("/proc/%d/fd" % g)}
    for s in (0, 1, 2):
        expect(fds.get(s) == "/dev/null", "the guardian's descriptor %d: %r" % (s, fds.get(s)))
    rest = sorted(t for n, t in fds.items() if n > 2)
    expect(len(rest) == 2 and rest[0] == str(box) and rest[1].startswith("socket:"),
           "the guardian holds %r" % rest)


def guard_cases(disk, msgs):
    disk.fresh("")
    spool = disk.mnt / "guard"
    spool.mkdir()
    n = [0]

    def mailbox():
        n[0] += 1
        box = spool / ("box%d" % n[0])
        deliver(box, msgs.path["old"])
        return box

    killed = msgs.of("a")
    texts = {
        "a 1 KB notice": board_text("small", 1000),
        "a 300 KB notice": board_text("big", 300 << 10),
        "the killed message itself": killed,
        "the killed message's first 1 KB": killed[:1000],
        "text that begins as the killed message did": killed[:3000] + board_text("tail", 1000),
    }
    paths = {}
    for i, (name, text) in enumerate(texts.items()):
        paths[name] = disk.work / ("guard-text%d" % i)
        paths[name].write_bytes(text)
    known = dict(msgs.added, **{"board " + k: t for k, t in texts.items()})

    box = mailbox()
    steps = [s.replace(box.name, "box") for s in trace_delivery(box, msgs.path["a"])]
    box.unlink()
    # From the first state (the guardian runs from just before it) to the
    # last write; from the complete state on the sync is under way, and the
    # record decides.
    first = min(i for i, s in enumerate(steps, 1) if short_step(s).endswith("(writing)"))
    complete = min(i for i, s in enumerate(steps, 1) if short_step(s).endswith("(complete)"))
    old = msgs.of("old")

    def killed_then_appended(k, text, group=False, look=False):
        box = mailbox()
        h = gulpit(box, msgs.path["a"], hold=k, guard=True, session=group)
        h.wait_held()
        if look:
            expect_guardian(h, box)
        w = Writer(box, paths[text])
        expect(w.line() == "busy", "the writer got the lock while the delivery held it")
        if group:
            os.killpg(h.p.pid, signal.SIGKILL)  # a transport's time limit
        h.kill()
        said = w.line()
        w.finish()
        expect(said == "size %d" % len(old),
               "the writer got the lock with the mailbox at %s, not %d bytes" % (said, len(old)))
        expect_bytes(box, old + texts[text], known, "after the writer")
        expect(record_of(box) is None, "a record stays: %r" % record_of(box))
        status, out = gulpit(box, msgs.path["c"]).finish()
        expect(status == 0 and out == "", "the next delivery: status %s, %r" % (status, out))
        expect_bytes(box, old + texts[text] + msgs.of("c"), known, "after the next delivery")
        box.unlink()

    for k in range(first, complete):
        for text in texts:
            check("guard: a killed before step %d/%d %s, then %s under the lock, then a "
                  "delivery" % (k, len(steps), short_step(steps[k - 1]), text),
                  lambda k=k, text=text: killed_then_appended(k, text))
    middle = (first + complete) // 2
    for text in ("a 1 KB notice", "the killed message itself"):
        check("guard: a's process group killed before step %d/%d %s, then %s under the lock, "
              "then a delivery" % (middle, len(steps), short_step(steps[middle - 1]), text),
              lambda text=text: killed_then_appended(middle, text, group=True))
    check("guard: the guardian of a delivery held before step %d/%d %s: its own session, "
          "/dev/null for its standard streams, only the mailbox and its socket"
          % (middle, len(steps), short_step(steps[middle - 1])),
          lambda: killed_then_appended(middle, "a 1 KB notice", look=True))
