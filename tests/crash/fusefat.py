"""Group fusefat: mail on a FAT32 image through FUSE (fusefat), measured."""

import os
import random
import shutil

from common import IMAGE_MIB, IN_CI, check, expect, run, say
from traffic import run_deliveries, stress_message, stress_stored


# --- FAT through FUSE ----------------------------------------------------------

def fusefat_cases(disk, msgs):
    """Mail on a FAT32 image through FUSE (fusefat): 300 deliveries, 16 at
    once, then one at a time, no kills; and one program's plain append.
    fusefat loses appended text by itself (see docs/guarantees.md): the
    group measures how much and says so; it fails only when it cannot
    measure."""
    missing = [t for t in ("mkfs.vfat", "fusefat") if shutil.which(t) is None]
    if missing:
        if IN_CI:
            check("fusefat: %s installed" % ", ".join(missing), lambda: expect(False, "missing"))
        else:
            say("skip fusefat: %s not installed (dosfstools, fusefat)" % ", ".join(missing))
        return
    template = disk.work / "fat32.img"
    with open(template, "wb") as f:
        f.truncate(IMAGE_MIB << 20)
    run(["mkfs.vfat", "-F", "32", "-s", "1", str(template)])

    def fresh_fat(options):
        disk.unmount()
        disk.put(template)
        disk.mounted = True  # before the call: a mount cut short is released too
        run(["fusefat", "-o", "rw+"] + options + [disk.device, str(disk.mnt)])
        spool = disk.mnt / "spool"
        spool.mkdir()
        return spool

    def one_append(options):
        spool = fresh_fat(options)
        found = []
        for size in (100, 700, 1536, 4096):
            f = spool / ("f%d" % size)
            f.write_bytes(b"x" * size)
            try:
                with open(f, "ab") as out:
                    out.write(b"y" * 100)
                result = "ok"
            except OSError as e:
                result = os.strerror(e.errno)
            data = f.read_bytes()
            found.append("%d bytes + 100 appended: %s, then %d bytes, %d NUL" % (
                size, result, len(data), data.count(0)))
        say("  fusefat%s, one program appending once: %s" % (
            " " + " ".join(options) if options else "", "; ".join(found)))
    for options in ([], ["-s"]):
        check("fusefat%s: one program's append, measured" % (
            " " + " ".join(options) if options else ""),
            lambda options=options: one_append(options))

    inputs = disk.work / "fusefat"
    inputs.mkdir(exist_ok=True)
    stored = {}
    for n in range(301):
        text = stress_message(n, random.Random(n).randint(100, 8 << 10))
        (inputs / str(n)).write_bytes(text)
        stored[n] = stress_stored(text)
    for options, at_once in (([], 16), (["-s"], 16), ([], 1)):
        def case(options=options, at_once=at_once):
            spool = fresh_fat(options)
            box = spool / "box"
            status = run_deliveries(box, inputs, range(1, 301), at_once, 240)
            delivered = {n for n, (s, _) in status.items() if s == 0}
            data = box.read_bytes() if box.exists() else b""
            there = {n for n in delivered if stored[n] in data}
            refused = sorted({out.strip() for s, out in status.values() if s != 0})
            say("  fusefat%s, 300 deliveries %d at once: %d got status 0, %d of them lost; "
                "%d failed (%s); the mailbox %d bytes, %d NUL" % (
                    " " + " ".join(options) if options else "", at_once, len(delivered),
                    len(delivered - there), 300 - len(delivered), "; ".join(refused[:2]),
                    len(data), data.count(0)))
        check("fusefat%s: 300 deliveries, %d at once, measured" % (
            " " + " ".join(options) if options else "", at_once), case)
    disk.unmount()


