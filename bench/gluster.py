#!/usr/bin/python3
"""The cost of a delivery on a spool shared by two hosts (GlusterFS).

Run as root: bench/gluster.py [--deliveries N] [--rounds R]  (GLUSTER_GULPIT: another gulpit)

Sets up the test group's volume (tests/gluster/cluster.py: replica 3 on
xfs images on loop devices, the server and two clients in network
namespaces of their own, the client settings docs/operators.md gives for a
shared spool), then on host A's mount delivers N messages of 4 KiB and of
64 KiB one after another with gulpit and with the floor (bench/append.c:
open for appending, the same whole-file fcntl lock, write, fsync, close),
in blocks that take turns, R rounds; prints the medians of the time per
delivery and their ratio, and the file-system calls that go to the server
per delivery: the program's own calls on the mailbox (strace), and the
requests the kernel sends the FUSE client for them (each a round trip:
the client's reads of /dev/fuse, by their opcode, with strace on the
client), among them the look-ups and attribute reads that the kernel
makes for a path or a permission check. Then 16 senders at once over both
hosts, 25 deliveries each.
"""

import argparse
import collections
import os
import re
import signal
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/gluster"))
import cluster  # noqa: E402

GULPIT = os.environ.get("GLUSTER_GULPIT", str(ROOT / "build/release/gulpit/gulpit"))

# The calls of a delivery that go to the server through FUSE: every one
# that reaches the file (reads of the message on standard input and writes
# of the report are not counted).
REMOTE = ("openat", "open", "fcntl", "fstat", "newfstatat", "statx", "lstat", "stat", "fstatfs",
          "fgetxattr", "fsetxattr", "fremovexattr", "pread64", "write", "fsync", "fdatasync",
          "ftruncate", "close")


def message(size):
    line = b"x" * 70 + b"\r\n"
    body = line * (size // len(line))
    return b"Subject: bench\r\n\r\n" + body[:size - 20] + b"\r\n"


def timed(argv, stdin_path):
    """The seconds of one run. Started and waited for directly (as
    bench/bench.py does): subprocess's wait with a timeout polls, sleeping
    0.5, 1, 2, 4, 8 ms..., and would round every run up to those steps
    (7.5 ms, 15.5 ms). A run still going after a minute is killed."""
    with open(stdin_path, "rb") as m, open(os.devnull, "wb") as out:
        actions = [(os.POSIX_SPAWN_DUP2, m.fileno(), 0), (os.POSIX_SPAWN_DUP2, out.fileno(), 1)]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        watchdog = threading.Timer(60, os.kill, (pid, signal.SIGKILL))
        watchdog.start()
        try:
            _, status = os.waitpid(pid, 0)
        finally:
            watchdog.cancel()
        took = time.perf_counter() - start
    if status != 0:
        raise RuntimeError("%s: status %d" % (" ".join(argv), status))
    return took


def counted_calls(argv, stdin_path, work):
    """{call: count} of one run, of the calls in REMOTE on the mailbox's
    descriptor and path (strace -y names them)."""
    log = work / "strace.log"
    with open(stdin_path, "rb") as m:
        subprocess.run(["strace", "-f", "-qq", "-y", "-o", log] + argv, stdin=m, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
    counts = {}
    for line in log.read_text().splitlines():
        call = line.split("(", 1)[0].split()[-1]
        if call in REMOTE and ("host-a" in line or "/box" in line):
            if call == "fcntl" and not any(k in line for k in ("SETLK", "GETLK")):
                continue
            if call == "close" and "host-a" not in line:
                continue
            counts[call] = counts.get(call, 0) + 1
    return counts


# The FUSE opcodes a delivery meets (linux/fuse.h).
FUSE_OPS = {1: "LOOKUP", 2: "FORGET", 3: "GETATTR", 4: "SETATTR", 14: "OPEN", 15: "READ",
            16: "WRITE", 17: "STATFS", 18: "RELEASE", 20: "FSYNC", 21: "SETXATTR",
            22: "GETXATTR", 24: "REMOVEXATTR", 25: "FLUSH", 27: "OPENDIR", 29: "RELEASEDIR",
            30: "FSYNCDIR", 31: "GETLK", 32: "SETLK", 33: "SETLKW", 35: "CREATE",
            42: "BATCH_FORGET"}


def fuse_requests(c, host, argv, stdin_path, work):
    """The requests host's FUSE client reads from /dev/fuse while argv runs
    once, in order (their opcodes, from the header of each request)."""
    pid = cluster.read_pid(c.client_pid[host])
    fuse_fd = [f.name for f in pathlib.Path("/proc/%d/fd" % pid).iterdir()
               if os.readlink(f) == "/dev/fuse"][0]
    log = work / "fuse.log"
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=read,readv", "-e",
                               "read=" + fuse_fd, "-o", log, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1)  # strace attaches to each of the client's threads first
    with open(stdin_path, "rb") as m:
        subprocess.run(argv, stdin=m, check=True, stdout=subprocess.DEVNULL, timeout=60)
    time.sleep(0.5)  # the release after the close is sent without waiting
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    ops, first_buffer = [], False
    for line in log.read_text(errors="replace").splitlines():
        if line.endswith("bytes in buffer 0"):
            first_buffer = True
            continue
        m = re.match(r"\s*\| 00000  ((?:[0-9a-f]{2} ){8})", line)
        if m and first_buffer:
            b = bytes.fromhex(m.group(1).replace(" ", ""))
            op = int.from_bytes(b[4:8], "little")
            ops.append(FUSE_OPS.get(op, str(op)))
        first_buffer = False
    return [op for op in ops if op not in ("FORGET", "BATCH_FORGET")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deliveries", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("bench/gluster.py: needs root (loop devices, namespaces, mounts)")
        return 1
    work = pathlib.Path(tempfile.mkdtemp(prefix="gluster-bench."))
    c = cluster.Cluster(work)
    try:
        subprocess.run(["cc", "-O2", "-o", work / "append", ROOT / "bench/append.c"], check=True)
        c.start()
        floor = str(work / "append")
        print("GlusterFS %s, replica 3, client settings: %s; %d deliveries a block, %d rounds" % (
            subprocess.run(["glusterfs", "--version"], capture_output=True, text=True)
            .stdout.split()[1], cluster.SETTINGS, args.deliveries, args.rounds))
        for size in (4 << 10, 64 << 10):
            msg = work / ("m%d" % size)
            msg.write_bytes(message(size))
            # The floor appends the bytes gulpit stores: the same message
            # converted, with the separator.
            stored = work / ("s%d" % size)
            stored.write_bytes(message(size) + b"\r\n\r\n")
            per = {"gulpit": [], "floor": []}
            for rnd in range(args.rounds):
                for who in ("gulpit", "floor") if rnd % 2 == 0 else ("floor", "gulpit"):
                    box = c.mounts["a"] / ("%s-%d-%d" % (who, size, rnd))
                    argv = [GULPIT, str(box)] if who == "gulpit" else [floor, "--lock", str(box)]
                    src = msg if who == "gulpit" else stored
                    times = [timed(argv, src) for _ in range(args.deliveries)]
                    per[who].append(statistics.median(times))
                    box.unlink()
            g, f = statistics.median(per["gulpit"]), statistics.median(per["floor"])
            ratios = [a / b for a, b in zip(per["gulpit"], per["floor"])]
            print("%3d KiB: gulpit %.2f ms, floor %.2f ms a delivery; gulpit / floor %.2f "
                  "(rounds %s)" % (size >> 10, g * 1e3, f * 1e3, statistics.median(ratios),
                                   " ".join("%.2f" % r for r in ratios)))
            box = c.mounts["a"] / "counted"
            subprocess.run([GULPIT, str(box)], stdin=open(msg, "rb"), check=True)
            for who, argv, src in (("gulpit", [GULPIT, str(box)], msg),
                                   ("floor", [floor, "--lock", str(box)], stored)):
                calls = counted_calls(argv, src, work)
                print("         %s: %d calls on the mailbox: %s" % (
                    who, sum(calls.values()),
                    ", ".join("%s %d" % kv for kv in sorted(calls.items()))))
                ops = fuse_requests(c, "a", argv, src, work)
                print("         %s: %d FUSE requests (%d before it exits; RELEASE is sent "
                      "without waiting): %s" % (
                          who, len(ops), len([o for o in ops if o != "RELEASE"]),
                          ", ".join("%s %d" % kv for kv in
                                    sorted(collections.Counter(ops).items()))))
                print("           in order: " + " ".join(ops))
            box.unlink()
        # Many senders at once over both hosts into one mailbox.
        msg = work / "m4096"
        for who in ("gulpit", "floor"):
            box = {h: c.mounts[h] / ("many-" + who) for h in ("a", "b")}
            start = time.perf_counter()
            ps = []
            for k in range(16):
                host = "ab"[k % 2]
                argv = [GULPIT, str(box[host])] if who == "gulpit" else [floor, "--lock",
                                                                          str(box[host])]
                script = "for i in $(seq 25); do \"$@\" < %s || exit 1; done" % (
                    msg if who == "gulpit" else work / "s4096")
                ps.append(subprocess.Popen(["sh", "-c", script, "sh"] + argv))
            for p in ps:
                if p.wait(timeout=300) != 0:
                    raise RuntimeError("a sender failed")
            took = time.perf_counter() - start
            print("16 senders over both hosts, 25 deliveries each, 4 KiB: %s %.1f s, %.0f "
                  "deliveries a second" % (who, took, 400 / took))
    finally:
        problems = c.close()
        if not problems:
            shutil.rmtree(work, ignore_errors=True)
        for p in problems:
            print("could not undo: " + p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
