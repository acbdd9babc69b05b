"""Group writers: writers and readers that take no lock, or flock only,
beside deliveries."""

import random

from common import WAIT, check, deliver, expect, say
from traffic import (PlainReader, Writer, run_deliveries, stress_message, stress_parse,
                     stress_stored, strip_writers)


def writers_cases(disk, msgs):
    """Deliveries (no kills) while another program appends with O_APPEND
    and no lock, and another under flock only, and a reader reads with no
    lock: every line of theirs there once (at worst inside a message
    written in more than one write), every message whole, and the reader
    never sees a NUL byte."""
    def case():
        disk.fresh("")
        spool = disk.mnt / "writers"
        spool.mkdir()
        box = spool / "box"
        inputs = disk.work / "writers"
        inputs.mkdir(exist_ok=True)
        rng = random.Random(25)
        count = 160
        stored = {}
        for n in range(count + 1):
            # Every 20th message in more than one write (past 256 KiB).
            size = 300 << 10 if n % 20 == 7 else rng.randint(100, 40 << 10)
            text = stress_message(n, size)
            (inputs / str(n)).write_bytes(text)
            stored[n] = stress_stored(text)
        deliver(box, inputs / "0")
        writers = [Writer(box, "none", "none"), Writer(box, "flock", "flock")]
        reader = PlainReader(box)
        reader.start()
        try:
            status = run_deliveries(box, inputs, range(1, count + 1), 8, 120)
        finally:
            counts = {w.tag: w.stop() for w in writers}
            reader.halt.set()
            reader.join(WAIT)
        expect(reader.error is None, "the reader failed: %r" % reader.error)
        bad = {n: s for n, s in status.items() if s != (0, "")}
        expect(not bad, "deliveries that failed: %s" % sorted(bad.items())[:3])
        data, problems = strip_writers(box.read_bytes(), counts)
        ids, rest = stress_parse(data, stored)
        if rest is not None:
            problems.append("after %d whole messages, %d bytes that are none: %r" % (
                len(ids), len(data) - rest, data[rest:rest + 80]))
        if sorted(ids) != list(range(count + 1)):
            problems.append("messages missing or twice: %s" % sorted(
                set(range(count + 1)) ^ set(ids))[:5])
        if reader.nul_readings:
            problems.append("%d of %d readings without a lock saw NUL bytes (up to %d)" % (
                reader.nul_readings, reader.readings, reader.nuls))
        say("  writers: %d deliveries, the writers' lines %s, %d readings without a lock" % (
            count, counts, reader.readings))
        expect(not problems, "; ".join(problems))
    check("writers: deliveries while a writer appends with no lock, one under flock, and a "
          "reader reads with no lock", case)


