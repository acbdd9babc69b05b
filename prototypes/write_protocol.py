#!/usr/bin/env python3
"""The write protocol's prototypes (prototypes/write_protocol.c) by message size on one
file system: each design's time per delivery against the floor (one write,
one fsync), in blocks that take turns, the file system synced before each.

usage: prototypes/write_protocol.py BIN DIR [--rounds N] [--sizes 4K,64K,...]
  BIN: the built prototypes/write_protocol.c; DIR: a directory on the file system."""
import argparse
import os
import statistics
import subprocess
import sys
import time

UNITS = {"K": 1 << 10, "M": 1 << 20}
COUNTS = {4 << 10: 60, 64 << 10: 60, 1 << 20: 20, 4 << 20: 8, 16 << 20: 4, 64 << 20: 2}


def size_of(text):
    return int(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else int(text)


def message(path, size):
    line = b"line of a benchmark message, some text to fill it out a bit\r\n"
    with open(path, "wb") as f:
        f.write(b"Subject: benchmark\r\n\r\n")
        f.write((line * (size // len(line) + 1))[:max(0, size - 22)])


def block(argv, box, msg, count, env):
    if os.path.exists(box):
        os.unlink(box)
    with open(box, "wb") as f:
        f.write(b"old mail\r\n\r\n" * 100)
        f.flush()
        os.fsync(f.fileno())
    subprocess.run(["sync", "-f", os.path.dirname(box)], check=True)
    started = time.monotonic()
    for _ in range(count):
        with open(msg, "rb") as stdin:
            subprocess.run(argv + [box], stdin=stdin, check=True, env=env)
    return (time.monotonic() - started) / count


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin")
    p.add_argument("dir")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--sizes", default="4K,64K,1M,4M,16M,64M")
    a = p.parse_args()
    contenders = [("plain", "plain", 60), ("blocks", "blocks", 60), ("stream", "stream", 60),
                  ("whole", "whole", 60),
                  ("whole 300 B", "whole", 300), ("whole 1200 B", "whole", 1200),
                  ("guarded", "guarded", 60)]
    print("| size | " + " | ".join(n for n, _, _ in contenders[1:]) + " | floor ms |")
    print("|---|" + "---|" * len(contenders))
    for text in a.sizes.split(","):
        size = size_of(text)
        msg = os.path.join(a.dir, "protocol-msg")
        message(msg, size)
        times = {n: [] for n, _, _ in contenders}
        for _ in range(a.rounds):
            for name, how, record in contenders:
                env = dict(os.environ, RECORD_BYTES=str(record))
                box = os.path.join(a.dir, "protocol-box")
                times[name].append(block([a.bin, how], box, msg, COUNTS.get(size, 4), env))
        floor = statistics.median(times["plain"])
        cells = []
        for name, _, _ in contenders[1:]:
            ratios = sorted(t / f for t, f in zip(times[name], times["plain"]))
            cells.append(f"{statistics.median(times[name]) / floor:.3f} "
                         f"({ratios[0]:.2f}–{ratios[-1]:.2f})")
        print(f"| {text} | " + " | ".join(cells) + f" | {floor * 1000:.1f} |", flush=True)
        os.unlink(msg)
        box = os.path.join(a.dir, "protocol-box")
        if os.path.exists(box):
            os.unlink(box)


if __name__ == "__main__":
    sys.exit(main())
