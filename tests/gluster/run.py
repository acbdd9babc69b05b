#!/usr/bin/python3
"""gulpit and seqfix on a spool shared by two mail hosts: GlusterFS.

Run as root: tests/gluster/run.py [CASE...]   (cases: coherence, stress,
brick, client, seqfix, notice, stale; all by default)

Sets up a replica-3 GlusterFS volume of its own (tests/gluster/cluster.py:
three bricks on xfs images on loop devices; glusterd and each of two FUSE
clients in network namespaces of their own, on a bridge, with addresses
that exist only inside them) with the client settings docs/operators.md
gives for a shared spool, and runs across the two mounts, host A and
host B:
- coherence: what the spool's promises rest on, seen from the other host
  (the size under the lock, the undo record, the inode, an in-place write);
- stress, brick, client: many deliveries over both mounts at once, some
  SIGKILLed at random moments and some at their fsync, a reader under the
  lock on each mount and a board appending under the classic lock; in
  `brick` a brick is killed by its pid and started again midway, in
  `client` host B's client is killed and B mounted again. Every status-0
  message is there exactly once, no part and no NUL byte stays, no line of
  the board's is lost, and the three bricks hold the same bytes;
- seqfix: two runs at once from the two hosts; a run held at its first
  rename on A keeps out a run on B; runs on A while B delivers;
- notice: a delivery through A killed before each of its steps, then the
  board's locked append through B, then the next delivery or a settle
  through B: the earlier mail, the board's text byte for byte, no part,
  and every settle ends (within its timeout);
- stale: on a second volume with Gluster's default client settings, host
  A's locked append, then a delivery through host B, which still sees the
  size before it: B's delivery stops with the line that names a stale size
  (or, where B saw the real size, is delivered), and the bricks hold A's
  text and every delivered message, nothing else.

Uses the release build (build/release) or GLUSTER_GULPIT/GLUSTER_SEQFIX.
Not root, no FUSE or a tool missing: skips with one line; with CI=true that
is a failure. Every step runs under a timeout, every loop is bounded, and
everything made is undone at the end, whatever failed.
"""

import fcntl
import os
import pathlib
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(HERE.parent / "crash"))  # its Held: a program held at an exact step

import cluster  # noqa: E402
import programs  # noqa: E402
from common import Held as CrashHeld  # noqa: E402
from programs import LockingReader, Writer, message, stored  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
GULPIT = os.environ.get("GLUSTER_GULPIT", str(ROOT / "build/release/gulpit/gulpit"))
SEQFIX = os.environ.get("GLUSTER_SEQFIX", str(ROOT / "build/release/seqfix/seqfix"))
IN_CI = os.environ.get("CI") == "true"
WAIT = 30
RECORD = "user.gulpit-undo"
HOLD_LIB = None

passed, failed = [], []


def say(text):
    print(text, flush=True)


def skip_or_fail(why):
    if IN_CI:
        say("gluster group: FAILED: " + why)
        sys.exit(1)
    say("gluster group: skipped: " + why)
    sys.exit(0)


class CaseFailed(AssertionError):
    pass


def Held(argv, **kw):  # noqa: N802 - stands for the class
    """The crash suite's held program, with this group's hold library and WAIT."""
    return CrashHeld(argv, lib=HOLD_LIB, wait=WAIT, **kw)


def expect(ok, text):
    if not ok:
        raise CaseFailed(text)


def check(name, function):
    started = time.monotonic()
    try:
        function()
    except Exception as e:  # noqa: BLE001 - every case reports
        failed.append(name)
        detail = str(e) if isinstance(e, AssertionError) else traceback.format_exc()
        say("FAIL %s: %s" % (name, detail))
        return
    passed.append(name)
    say("ok   %s (%.1f s)" % (name, time.monotonic() - started))


def deliver(box, path, argv_prefix=()):
    with open(path, "rb") as m:
        r = subprocess.run(list(argv_prefix) + [GULPIT, str(box)], stdin=m, capture_output=True,
                           timeout=WAIT)
    return r.returncode, r.stdout.decode(errors="replace")


def must_deliver(box, path):
    status, out = deliver(box, path)
    expect(status == 0 and out == "", "gulpit %s: status %s, %r" % (box, status, out))


def record_of(box):
    try:
        return os.getxattr(box, RECORD)
    except OSError:
        return None


# --- What the promises rest on ---------------------------------------------------

def coherence_cases(c):
    """What a delivery relies on, through host B after host A's step."""
    def case():
        a, b = c.mounts["a"] / "coherence", c.mounts["b"] / "coherence"
        a.mkdir()
        box_a, box_b = a / "box", b / "box"
        fa = os.open(box_a, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o600)
        fb = os.open(box_b, os.O_RDWR | os.O_APPEND)
        try:
            expect(os.fstat(fa).st_ino == os.fstat(fb).st_ino, "the two hosts see other inodes")
            for k in range(20):
                programs.lock(fa, fcntl.LOCK_EX)
                os.write(fa, b"x" * (100 + k))
                os.setxattr(box_a, "user.coherence", b"%d" % k)
                os.fsync(fa)
                fcntl.lockf(fa, fcntl.LOCK_UN)
                programs.lock(fb, fcntl.LOCK_EX)
                seen, real = os.fstat(fb).st_size, os.fstat(fa).st_size
                value = os.getxattr(box_b, "user.coherence")
                fcntl.lockf(fb, fcntl.LOCK_UN)
                expect(seen == real, "round %d: host B sees %d bytes under the lock, the file "
                       "holds %d" % (k, seen, real))
                expect(value == b"%d" % k, "round %d: host B sees the attribute %r" % (k, value))
        finally:
            os.close(fa)
            os.close(fb)
        shutil.rmtree(a)
    check("coherence: the size under the lock and the attribute, seen from the other host", case)


# --- Many deliveries over both hosts ----------------------------------------------

STRESS_DELIVERIES = 600
STRESS_AT_ONCE = 16
STRESS_TIME = 150


def stress_case(c, event):
    """Deliveries over both mounts with kills, readers and a board; `event`:
    None, "brick" (brick 2 killed and started again) or "client" (host B's
    client killed, B mounted again)."""
    seed = int(os.environ.get("GLUSTER_SEED", "0")) or random.randrange(1, 1 << 30)
    rng = random.Random(seed)
    where = "(seed %d; GLUSTER_SEED=%d draws the same again)" % (seed, seed)
    name = "stress-%s" % (event or "plain")
    (c.mounts["a"] / name).mkdir()
    box = {h: c.mounts[h] / name / "box" for h in ("a", "b")}
    inputs = c.work / name
    inputs.mkdir()
    count = STRESS_DELIVERIES
    whole = {}
    for n in range(count + 3):
        text = message(n, rng.randint(100, 24 << 10))
        (inputs / str(n)).write_bytes(text)
        whole[n] = stored(text)
    must_deliver(box["a"], inputs / "0")
    kinds = ["kill"] * (count // 20) + ["fsync"] * (count // 20)
    kinds += ["plain"] * (count - len(kinds))
    rng.shuffle(kinds)
    readers = [LockingReader(box[h], whole) for h in ("a", "b")]
    for r in readers:
        r.start()
    writer = Writer(box["a"], "board")
    running, kill_at, status, host_of = {}, {}, {}, {}
    durations = [0.05]
    deadline = time.monotonic() + STRESS_TIME
    happened = []
    try:
        next_n = 1
        for _ in range(40 * count):
            if event and not happened and next_n > count // 3:
                if event == "brick":
                    c.kill_brick(2)
                else:
                    c.kill_client("b")
                happened.append(next_n)
            if event and len(happened) == 1 and next_n > 2 * count // 3:
                if event == "brick":
                    c.restart_bricks()
                else:
                    c.mount("b")
                happened.append(next_n)
            while next_n <= count and len(running) < STRESS_AT_ONCE:
                n, kind = next_n, kinds[next_n - 1]
                next_n += 1
                host = "ab"[n % 2]
                host_of[n] = host
                argv = [GULPIT, str(box[host])]
                if kind == "fsync":
                    argv = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                            "-e", "inject=fsync:signal=KILL"] + argv
                # A session of its own: strace and the gulpit it runs go
                # together when a case gives up on them.
                with open(inputs / str(n), "rb") as m:
                    p = subprocess.Popen(argv, stdin=m, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, start_new_session=True)
                fd = os.pidfd_open(p.pid)
                running[fd] = (n, p, time.monotonic())
                if kind == "kill":
                    kill_at[fd] = time.monotonic() + rng.uniform(0, rng.choice(durations))
            if not running:
                break
            now = time.monotonic()
            if now >= deadline:
                # Every program waits for the lock: who holds it, brick by
                # brick (a lock granted on some bricks to one program and on
                # the others to another is the replicated lock's deadlock).
                raise CaseFailed("the deliveries took more than %ds %s; granted: %s" % (
                    STRESS_TIME, where, "; ".join(c.granted_locks()) or "none"))
            wake = min([deadline] + list(kill_at.values()))
            ready, _, _ = select.select(list(running), [], [], max(0, min(wake - now, 0.2)))
            for fd in ready:
                n, p, since = running.pop(fd)
                kill_at.pop(fd, None)
                out = p.communicate(timeout=WAIT)[0].decode(errors="replace")
                status[n] = (p.returncode, out)
                os.close(fd)
                if kinds[n - 1] == "plain" and p.returncode == 0:
                    durations.append(time.monotonic() - since)
            now = time.monotonic()
            for fd, when in list(kill_at.items()):
                if when <= now:
                    try:
                        signal.pidfd_send_signal(fd, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    del kill_at[fd]
        expect(not running and len(status) == count, "%d deliveries still running %s" % (
            len(running), where))
    finally:
        try:
            lines = writer.stop()
        except AssertionError as e:  # said, after what stopped the deliveries
            lines = 0
            problems_first = str(e)
        else:
            problems_first = None
        for r in readers:
            r.halt.set()
        for fd, (n, p, since) in running.items():
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                p.communicate(timeout=WAIT)
            except subprocess.TimeoutExpired:
                pass  # stuck in the file system: the tear-down's unmount frees it
            os.close(fd)
        for r in readers:
            r.join(WAIT)
    expect(problems_first is None, problems_first or "")
    expect(not event or len(happened) == 2, "the %s was not killed and restarted" % event)
    # One more delivery through each host settles what the killed ones left.
    must_deliver(box["b"], inputs / str(count + 1))
    must_deliver(box["a"], inputs / str(count + 2))
    status[0] = status[count + 1] = status[count + 2] = (0, "")
    killed = {n for n, (s, _) in status.items() if s in (-signal.SIGKILL, 128 + signal.SIGKILL)}
    refused = {n for n, (s, _) in status.items() if s == 255}
    delivered = {n for n, (s, _) in status.items() if s == 0}
    problems = []
    odd = {n: s for n, s in status.items() if n not in killed | refused | delivered}
    if odd:
        problems.append("other results: %s" % sorted(odd.items())[:5])
    # A plain delivery fails only while its host's client or a brick is
    # away (and says why); without an event, never.
    plain_failed = sorted(n for n in refused if kinds[n - 1] == "plain")
    if plain_failed and not event:
        problems.append("deliveries nobody interrupted got 255: %d, first %r" % (
            len(plain_failed), status[plain_failed[0]]))
    loud = sorted(n for n in delivered if status[n][1])
    if loud:
        problems.append("status 0 with output: %r" % (status[loud[0]],))
    data = box["a"].read_bytes()
    if 0 in data:
        problems.append("%d NUL bytes in the mailbox" % data.count(0))
    data, lost = programs.strip_writers(data, {"board": lines})
    problems += lost
    ids, rest = programs.parse(data, whole)
    if rest is not None:
        problems.append("a part or foreign bytes at %d: %r" % (rest, data[rest:rest + 120]))
    seen = {}
    for n in ids:
        seen[n] = seen.get(n, 0) + 1
    missing = sorted(n for n in delivered if seen.get(n, 0) != 1)
    if missing:
        problems.append("status-0 messages not there exactly once: %d, first %s" % (
            len(missing), [(n, seen.get(n, 0)) for n in missing[:5]]))
    present = sorted(n for n in refused if n in seen)
    if present:
        problems.append("messages that got 255 are there: %s" % present[:5])
    twice = sorted(n for n in killed if seen.get(n, 0) > 1)
    if twice:
        problems.append("killed messages there twice: %s" % twice[:5])
    if record_of(box["a"]) is not None:
        problems.append("a record stays: %r" % record_of(box["a"]))
    for r in readers:
        if r.error is not None and not (event == "client" and r is readers[1]):
            problems.append("a reader failed: %r" % r.error)
    parts_seen = [(k, rest) for r in readers for k, rest in r.rests]
    # The replicas: once healed, the three bricks hold the same bytes.
    if event == "brick":
        c.heal()
    try:
        cluster.wait_for("the heal", lambda: len(set(c.copies(name + "/box"))) == 1, 120)
    except RuntimeError:
        problems.append("the bricks hold different copies: %s bytes" % [
            None if d is None else len(d) for d in c.copies(name + "/box")])
    say("     %s: %d delivered, %d refused, %d killed, %d board lines, readings %s, parts a "
        "reader saw %d (killed deliveries')" % (
            name, len(delivered), len(refused), len(killed), lines,
            [r.readings for r in readers], len(parts_seen)))
    expect(not problems, "; ".join(problems) + " " + where)
    shutil.rmtree(c.mounts["a"] / name)


def stress_cases(c, event=None):
    what = {None: "", "brick": ", a brick killed and restarted midway",
            "client": ", host B's client killed and B mounted again"}[event]
    check("%s: %d deliveries over both hosts, kills, two readers, a board%s" % (
        event or "stress", STRESS_DELIVERIES, what), lambda: stress_case(c, event))


# --- seqfix --------------------------------------------------------------------------

def seqfix_cases(c):
    def lay_out(spool, numbers):
        for n in numbers:
            (spool / ("vorn.%d" % n)).write_text("mail %d\n" % n)

    def expect_order(spool, numbers, when):
        got = {p.name: p.read_text() for p in spool.iterdir() if p.name.startswith("vorn.")}
        want = {"vorn.%d" % (k + 1): "mail %d\n" % n for k, n in enumerate(sorted(numbers))}
        expect(got == want, "%s: %s" % (when, sorted(got.items())[:8]))
        strays = sorted(p.name for p in spool.iterdir() if not p.name.startswith("vorn"))
        expect(not strays, "%s: other names left: %s" % (when, strays))

    def at_once():
        spool = {h: c.mounts[h] / "seqfix-both" for h in ("a", "b")}
        spool["a"].mkdir()
        rng = random.Random(5)
        for rnd in range(4):
            numbers = rng.sample(range(2, 400), 40)
            lay_out(spool["a"], numbers)
            ps = [subprocess.Popen([SEQFIX, "vorn"], cwd=spool[h], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT) for h in ("a", "b")]
            outs = [p.communicate(timeout=60)[0].decode() for p in ps]
            for p, out in zip(ps, outs):
                expect(p.returncode == 0, "round %d: seqfix status %d: %s" % (
                    rnd, p.returncode, out[-400:]))
            expect_order(spool["b"], numbers, "round %d" % rnd)
            for f in spool["a"].iterdir():
                f.unlink()
        shutil.rmtree(spool["a"])

    def held_keeps_out():
        spool = {h: c.mounts[h] / "seqfix-held" for h in ("a", "b")}
        spool["a"].mkdir()
        lay_out(spool["a"], [3, 7, 12])
        held = Held(["sh", "-c", 'cd "$1" && exec "$2" vorn', "sh", spool["a"], SEQFIX],
                    hold="renameat2:1")
        held.wait_held()
        other = subprocess.Popen([SEQFIX, "vorn"], cwd=spool["b"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        out = b""
        deadline = time.monotonic() + WAIT
        for _ in range(1000):
            if b"waiting for another seqfix run" in out or time.monotonic() > deadline:
                break
            if select.select([other.stdout], [], [], 0.5)[0]:
                more = os.read(other.stdout.fileno(), 4096)
                if not more:
                    break
                out += more
        still = other.poll() is None
        held.go_on()
        status, held_out = held.finish()
        rest = other.communicate(timeout=60)[0]
        expect(still and b"waiting for another seqfix run" in out,
               "the run on host B did not wait for the one held on host A: %r" % (out + rest))
        expect(status == 0 and other.returncode == 0, "statuses %s and %s: %r %r" % (
            status, other.returncode, held_out, rest))
        expect_order(spool["a"], [3, 7, 12], "after both runs")
        shutil.rmtree(spool["a"])

    def while_other_delivers():
        spool = {h: c.mounts[h] / "seqfix-deliveries" for h in ("a", "b")}
        spool["a"].mkdir()
        rng = random.Random(9)
        numbers = rng.sample(range(2, 500), 30)
        lay_out(spool["a"], numbers)
        msg = c.work / "seqfix-message"
        msg.write_bytes(message(1, 3000))
        deliveries = []
        runs = []
        for rnd in range(60):
            p = subprocess.Popen([SEQFIX, "vorn"], cwd=spool["a"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            for _ in range(3):
                deliveries.append(deliver(spool["b"] / "vorn", msg))
            runs.append((p.communicate(timeout=60)[0].decode(), p.returncode))
        bad = [d for d in deliveries if d != (0, "")]
        expect(not bad, "deliveries through B failed: %d, first %r" % (len(bad), bad[:1]))
        bad = [r for r in runs if r[1] != 0]
        expect(not bad, "seqfix runs through A failed: %d, first %r" % (len(bad), bad[:1]))
        expect((spool["a"] / "vorn").read_bytes() == stored(message(1, 3000)) * len(deliveries),
               "the mailbox does not hold the %d deliveries" % len(deliveries))
        expect_order(spool["a"], numbers, "after the runs")
        shutil.rmtree(spool["a"])

    check("seqfix: two runs at once, one from each host, four rounds", at_once)
    check("seqfix: a run held at its first rename on host A keeps out host B's", held_keeps_out)
    check("seqfix: 60 runs on host A while host B delivers into the spool", while_other_delivers)


# --- A killed delivery, then the board's append, then the next run --------------------

def board_text(size):
    lines, total = [], 0
    for n in range(size):
        if total >= size:
            break
        line = b"From the board line %d: a notice appended under its lock\r\n" % n
        lines.append(line)
        total += len(line)
    return b"".join(lines)


def board_appends(box, text):
    fd = os.open(box, os.O_WRONLY | os.O_APPEND)
    try:
        programs.lock(fd, fcntl.LOCK_EX)
        os.write(fd, text)
        os.fsync(fd)
    finally:
        os.close(fd)


def notice_cases(c):
    spool = {h: c.mounts[h] / "notice" for h in ("a", "b")}
    spool["a"].mkdir()
    msgs = c.work / "notice-msgs"
    msgs.mkdir()
    texts = {}
    for name, size in (("old", 6000), ("a", 200 << 10), ("c", 2000)):
        texts[name] = message(1000 + len(texts), size)
        (msgs / name).write_bytes(texts[name])
    notice = board_text(3000)
    n = [0]

    def mailbox():
        n[0] += 1
        name = "box%d" % n[0]
        must_deliver(spool["a"] / name, msgs / "old")
        return spool["a"] / name, spool["b"] / name

    a, _ = mailbox()
    h = Held([GULPIT, a], stdin_path=msgs / "a", trace=True)
    status, out = h.finish()
    expect(status == 0, "the traced delivery: %s %r" % (status, out))
    steps = h.steps()
    # The last state a delivery sets is its complete one.
    complete = max(i for i, s in enumerate(steps, 1) if s.startswith("fsetxattr"))
    a.unlink()

    def case(k, how):
        a, b = mailbox()
        held = Held([GULPIT, a], stdin_path=msgs / "a", hold=k)
        held.wait_held()
        held.kill()
        board_appends(b, notice)
        kept = stored(texts["a"]) if k > complete else b""
        before = stored(texts["old"]) + kept
        if how == "settle":
            r = subprocess.run([GULPIT, "--settle", str(b)], capture_output=True, timeout=WAIT)
            expect(r.returncode == 0 and r.stdout == b"", "gulpit --settle through B: %d %r" % (
                r.returncode, r.stdout))
            got = b.read_bytes()
            expect(got == before + notice, "after the settle: %d bytes, expected %d (%r...)" % (
                len(got), len(before + notice), got[len(before):len(before) + 80]))
        must_deliver(b, msgs / "c")
        got = b.read_bytes()
        want = before + notice + stored(texts["c"])
        expect(got == want, "after the next delivery through B: %d bytes, expected %d (at %d: "
               "%r)" % (len(got), len(want), len(before), got[len(before):len(before) + 80]))
        expect(record_of(b) is None, "a record stays")
        b.unlink()

    for k, s in enumerate(steps, 1):
        if s.startswith("exit"):
            continue
        how = ("delivery", "settle")[k % 2]
        check("notice: killed through A before step %d/%d %s, the board's text, then the %s "
              "through B" % (k, len(steps), s.split(" ")[0], how),
              lambda k=k, how=how: case(k, how))
    shutil.rmtree(spool["a"])


# --- Gluster's own client settings: a stale size under the lock ----------------------

STALE_ROUNDS = 20


def stale_cases(c):
    """On a second volume with Gluster's default client settings, host B
    still sees the size host A's locked append left before it: each
    delivery through B either stops with the line that names it, the
    mailbox as it was, or is delivered whole at the real end."""
    def case():
        mounts = c.default_volume()
        a, b = mounts["a"] / "stale", mounts["b"] / "stale"
        a.mkdir()
        box_a, box_b = a / "box", b / "box"
        first = message(2000, 3000)
        (c.work / "stale-first").write_bytes(first)
        must_deliver(box_a, c.work / "stale-first")
        want = stored(first)
        line = ("gulpit: can not write to %s: the file system showed a size under the lock "
                "that was not the file's end\n" % box_b)
        stopped = 0
        for k in range(STALE_ROUNDS):
            board = board_text(200 + 37 * k)
            board_appends(box_a, board)
            want += board
            msg = c.work / "stale-msg"
            text = message(2001 + k, 1000 + 300 * k)
            msg.write_bytes(text)
            status, out = deliver(box_b, msg)
            if status == 0 and out == "":
                want += stored(text)
            else:
                expect(status == 255 and out == line, "round %d: gulpit through B: status %s, "
                       "%r" % (k, status, out))
                stopped += 1
            try:
                cluster.wait_for("the bricks", lambda: c.copies("stale/box", "default") ==
                                 [want] * 3, 10)
            except RuntimeError:
                raise CaseFailed("round %d: the bricks hold %s bytes, expected %d" % (
                    k, [None if d is None else len(d) for d in
                        c.copies("stale/box", "default")], len(want))) from None
            expect(record_of(box_a) is None, "round %d: a record stays" % k)
        say("     stale: %d of %d deliveries through B stopped, the rest delivered" % (
            stopped, STALE_ROUNDS))
        expect(stopped > 0, "host B never saw a stale size: the case shows nothing")
        shutil.rmtree(a)
    check("stale: Gluster's default client settings, host A's locked append, then a delivery "
          "through host B (%d rounds)" % STALE_ROUNDS, case)


CASES = {"coherence": coherence_cases, "stress": stress_cases,
         "brick": lambda c: stress_cases(c, "brick"),
         "client": lambda c: stress_cases(c, "client"),
         "seqfix": seqfix_cases, "notice": notice_cases, "stale": stale_cases}


def main():
    global HOLD_LIB
    wanted = sys.argv[1:] or list(CASES)
    unknown = [w for w in wanted if w not in CASES]
    if unknown:
        say("gluster group: unknown cases %s (known: %s)" % (unknown, " ".join(CASES)))
        sys.exit(2)
    if os.geteuid() != 0:
        skip_or_fail("needs root (loop devices, network namespaces, mounts)")
    if not os.path.exists("/dev/fuse"):
        skip_or_fail("no /dev/fuse")
    for tool in ("glusterd", "glusterfs", "gluster", "mkfs.xfs", "losetup", "ip", "nsenter",
                 "strace", "cc"):
        if shutil.which(tool) is None:
            skip_or_fail("%s is missing (glusterfs-server, glusterfs-client, xfsprogs, "
                         "iproute2, strace, gcc)" % tool)
    for prog in (GULPIT, SEQFIX):
        if not os.access(prog, os.X_OK):
            skip_or_fail("%s is not built (cmake --preset release && cmake --build --preset "
                         "release)" % prog)
    started = time.monotonic()
    work = pathlib.Path(tempfile.mkdtemp(prefix="gluster-group."))
    c = cluster.Cluster(work)
    stop = []

    def stopped(sig, _frame):
        stop.append(sig)
        raise KeyboardInterrupt

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stopped)
    problems = []
    try:
        HOLD_LIB = str(work / "hold.so")
        cluster.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o",
                     HOLD_LIB, ROOT / "tests/crash/hold.c", "-ldl"], timeout=120)
        c.start()
        say("gluster group: volume %s (replica 3, xfs bricks), host A %s, host B %s, set up in "
            "%.0f s" % (c.volume, c.mounts["a"], c.mounts["b"], time.monotonic() - started))
        for w in wanted:
            CASES[w](c)
    except KeyboardInterrupt:
        failed.append("stopped")
        say("gluster group: stopped")
    except Exception:  # noqa: BLE001 - the set-up failed: said, then torn down
        failed.append("set-up")
        say("FAIL set-up: " + traceback.format_exc())
    finally:
        problems = c.close()
        if not problems:
            shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        say("gluster group: could not undo: " + p)
    say("gluster group: %d passed, %d failed in %.0f s%s" % (
        len(passed), len(failed), time.monotonic() - started,
        (" (work directory %s kept)" % work) if problems else ""))
    sys.exit(1 if failed or problems else 0)


if __name__ == "__main__":
    main()
