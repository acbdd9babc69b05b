"""Group stress: many deliveries at once into one mailbox, some killed, while
a reader takes fcntl read locks."""

import fcntl
import os
import random
import select
import signal
import subprocess
import threading
import time

from common import GULPIT, WAIT, check, deliver, expect, say
from traffic import STRESS_HEAD, Writer, stress_message, stress_parse, stress_stored, strip_writers


# --- Many deliveries at once -----------------------------------------------

STRESS_DELIVERIES = 600
STRESS_AT_ONCE = 32
STRESS_TIME = 240  # seconds the deliveries may take together
class LockingReader(threading.Thread):
    """Reads the whole mailbox again and again under a classic fcntl read
    lock on the whole file, as a board reads it, until told to stop; keeps
    what follows the whole messages of each reading. (A thread: no other
    part of this process opens the mailbox meanwhile, which would drop the
    process's lock.)"""

    def __init__(self, box, stored):
        super().__init__(daemon=True)
        self.box, self.stored = box, stored
        self.halt = threading.Event()
        self.readings = 0
        self.rests = []  # (number of whole messages, bytes after them)
        self.error = None

    def run(self):
        try:
            fd = os.open(self.box, os.O_RDONLY)
            try:
                for _ in range(1000000):
                    if self.halt.is_set():
                        break
                    fcntl.lockf(fd, fcntl.LOCK_SH)
                    try:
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
                        fcntl.lockf(fd, fcntl.LOCK_UN)
                    self.readings += 1
                    data, _ = strip_writers(data, {})
                    ids, rest = stress_parse(data, self.stored)
                    if rest is not None:
                        self.rests.append((len(ids), data[rest:]))
            finally:
                os.close(fd)
        except Exception as e:  # reported by the case
            self.error = e


def stress_cases(disk, msgs):
    """Many deliveries at once into one mailbox, some of them SIGKILLed at
    random moments and some at their fsync (a complete record left), while
    a reader takes fcntl read locks on the whole mailbox; then one more
    delivery. Every status-0 message is there exactly once and whole, every
    255 is absent, a killed one is there at most once, and then whole; and
    the reader never sees part of a message but a killed one's, at the end."""
    def case():
        seed = int(os.environ.get("CRASH_STRESS_SEED", "0")) or random.randrange(1, 1 << 30)
        rng = random.Random(seed)
        where = "(seed %d; CRASH_STRESS_SEED=%d draws the same again)" % (seed, seed)
        disk.fresh("")
        spool = disk.mnt / "stress"
        spool.mkdir()
        box = spool / "box"
        inputs = disk.work / "stress"
        inputs.mkdir(exist_ok=True)
        count = STRESS_DELIVERIES
        stored = {}
        for n in range(count + 2):  # 0 before them, count + 1 after
            text = stress_message(n, rng.randint(100, 40 << 10))
            (inputs / str(n)).write_bytes(text)
            stored[n] = stress_stored(text)
        # The model of the conversion, against a real delivery.
        ref = inputs / "reference"
        deliver(ref, inputs / "1")
        expect(ref.read_bytes() == stored[1], "the stored form of a message is not as expected")
        deliver(box, inputs / "0")
        kinds = ["kill"] * (count // 20) + ["fsync"] * (count // 20)
        kinds += ["plain"] * (count - len(kinds))
        rng.shuffle(kinds)

        reader = LockingReader(box, stored)
        reader.start()
        # Two other programs append lines meanwhile: one under an fcntl lock
        # on the whole file that never settles (its lines may follow a
        # killed delivery's part), one with no lock at all.
        writers = [Writer(box, "fcntl", "fcntl"), Writer(box, "none", "none")]
        running = {}  # pidfd: (n, process, started)
        kill_at = {}  # pidfd: when
        status = {}
        durations = [0.05]
        started = time.monotonic()
        deadline = started + STRESS_TIME
        try:
            next_n = 1
            for _ in range(20 * count):
                while next_n <= count and len(running) < STRESS_AT_ONCE:
                    n, kind = next_n, kinds[next_n - 1]
                    next_n += 1
                    argv = [GULPIT, str(box)]
                    if kind == "fsync":
                        argv = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                "-e", "inject=fsync:signal=KILL"] + argv
                    with open(inputs / str(n), "rb") as message:
                        p = subprocess.Popen(argv, stdin=message, stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT)
                    fd = os.pidfd_open(p.pid)
                    running[fd] = (n, p, time.monotonic())
                    if kind == "kill":
                        # A moment anywhere in a delivery's life under this
                        # load (waiting for the lock, writing, syncing):
                        # within the life of one that ended.
                        kill_at[fd] = time.monotonic() + rng.uniform(0, rng.choice(durations))
                if not running:
                    break
                now = time.monotonic()
                expect(now < deadline, "the deliveries took more than %ds %s" % (
                    STRESS_TIME, where))
                wake = min([deadline] + list(kill_at.values()))
                ready, _, _ = select.select(list(running), [], [], max(0, wake - now))
                for fd in ready:
                    n, p, since = running.pop(fd)
                    kill_at.pop(fd, None)
                    out = p.communicate(timeout=WAIT)[0].decode(errors="replace")
                    status[n] = (p.returncode, out)
                    os.close(fd)
                    if kinds[n - 1] == "plain":
                        durations.append(time.monotonic() - since)
                now = time.monotonic()
                for fd, when in list(kill_at.items()):
                    if when <= now:
                        try:
                            signal.pidfd_send_signal(fd, signal.SIGKILL)
                        except ProcessLookupError:
                            pass  # it has ended: its status says so
                        del kill_at[fd]
            expect(not running and len(status) == count, "%d deliveries still running %s" % (
                len(running), where))
        finally:
            writer_lines = {w.tag: w.stop() for w in writers}
            reader.halt.set()
            for fd, (n, p, since) in running.items():
                p.kill()
                p.communicate(timeout=WAIT)
                os.close(fd)
            reader.join(WAIT)
        took = time.monotonic() - started
        expect(not reader.is_alive(), "the reader did not stop")
        expect(reader.error is None, "the reader failed: %r" % reader.error)
        expect(reader.readings > 0, "the reader never got its lock")
        deliver(box, inputs / str(count + 1))
        status[0] = status[count + 1] = (0, "")

        killed = {n for n, (s, _) in status.items() if s in (-signal.SIGKILL, 128 + signal.SIGKILL)}
        refused = {n for n, (s, _) in status.items() if s == 255}
        delivered = {n for n, (s, _) in status.items() if s == 0}
        problems = []

        def some(numbers):
            numbers = sorted(numbers)
            return "%d, first %s" % (len(numbers), numbers[:5])

        odd = {n: s for n, s in status.items() if n not in killed | refused | delivered}
        if odd:
            problems.append("other results: %s" % sorted(odd.items())[:5])
        plain_failed = sorted(n for n in refused if kinds[n - 1] == "plain")
        if plain_failed:
            problems.append("deliveries nobody interrupted got 255: %s, %r" % (
                some(plain_failed), status[plain_failed[0]][1]))
        loud = sorted(n for n in delivered if status[n][1])
        if loud:
            problems.append("status 0 with output: %s, %r" % (some(loud), status[loud[0]][1]))

        data, lost_lines = strip_writers(box.read_bytes(), writer_lines)
        problems += lost_lines
        ids, rest = stress_parse(data, stored)
        if rest is not None:
            problems.append("after %d whole messages, %d bytes that are none: %r" % (
                len(ids), len(data) - rest, data[rest:rest + 80]))
        seen = {}
        for n in ids:
            seen[n] = seen.get(n, 0) + 1
        twice = [n for n, k in seen.items() if k > 1]
        lost = delivered - set(seen)
        kept = refused & set(seen)
        if twice:
            problems.append("messages there more than once: " + some(twice))
        if lost:
            problems.append("status-0 messages lost: %s of %d" % (some(lost), len(delivered)))
        if kept:
            problems.append("messages that got 255 are there: " + some(kept))
        # Under its read lock the reader may find the start of a killed
        # delivery's message after the whole ones (the next delivery cuts
        # it), never part of another.
        bad = []
        for whole, tail in reader.rests:
            head = STRESS_HEAD.match(tail)
            n = int(head.group(1)) if head else None
            if not (n in killed and stored[n].startswith(tail) and len(tail) < len(stored[n])):
                bad.append((whole, len(tail), n, status.get(n, ("?",))[0]))
        if bad:
            problems.append("%d of %d readings under the read lock found after the whole "
                            "messages what is not the start of a killed delivery's message; "
                            "first: after %d whole ones, %d bytes of message %s (status %s)" % (
                                (len(bad), reader.readings) + bad[0]))
        say("  stress: %d deliveries in %.1fs, %d killed (%d of them there), %d got 255; "
            "the reader read the mailbox %d times; the writers' lines %s" % (
                count, took, len(killed), len(killed & set(seen)), len(refused),
                reader.readings, writer_lines))
        expect(not problems, "; ".join(problems) + " " + where)

    check("stress: %d deliveries, %d at once, kills at random and at the fsync, a reader "
          "locking, a writer locking without settling, a writer with no lock" % (
              STRESS_DELIVERIES, STRESS_AT_ONCE), case)


