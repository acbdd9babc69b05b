"""Groups record and record-room: the undo record a cut or killed delivery
leaves, read, settled and delivered after; a file system with room for a
short record only."""

import os
import shutil

from common import (CaseFailed, GULPIT, IMAGE_MIB, NOTICE, ROOT, board_appends, check, deliver,
                    describe, expect, expect_one_of, gulpit, new_spool, record_of, run, say,
                    sync_fs)


def record_cases(disk, msgs):
    """The undo record cuts only what gulpit wrote, judges only the file
    it was written on, checks every byte, and --settle does what the next
    delivery would."""
    disk.fresh("")
    n = [0]

    def spool_with_box():
        n[0] += 1
        spool = disk.mnt / ("record%d" % n[0])
        spool.mkdir()
        box = spool / "box"
        deliver(box, msgs.path["old"])
        sync_fs(disk.mnt)
        return spool, box

    def killed(box, message, hold):
        h = gulpit(box, message, hold=hold)
        h.wait_held()
        h.kill()

    # 1. A delivery of "long" (several writes: more than is read before the
    # lock) killed before each step of its writes; the board then appends its notice. The next delivery moves
    # the notice down over the killed part (nothing to say: nothing of the
    # part stays), or, killed at its fsync (the message complete and
    # intact), keeps the message; the power cut after it changes nothing.
    for hold in ("fsetxattr:1", "write:1", "fsetxattr:2", "write:2", "write:3",
                 "fsetxattr:4", "fsync:1"):
        def others_text_kept(hold=hold):
            _, box = spool_with_box()
            killed(box, msgs.path["long"], hold)
            board_appends(box, NOTICE)
            status, out = gulpit(box, msgs.path["b"]).finish()
            expect(status == 0 and out == "", "delivery: status %s, %r" % (status, out))
            kept = ("long",) if hold == "fsync:1" else ()
            want = msgs.of("old", *kept) + NOTICE + msgs.of("b")
            expect(box.read_bytes() == want, "the mailbox holds %s" %
                   describe(box.read_bytes(), dict(msgs.added, notice=NOTICE)))
            expect(record_of(box) is None, "a record stays")
            disk.cut()
            expect(box.read_bytes() == want, "after the power cut: %s" %
                   describe(box.read_bytes(), dict(msgs.added, notice=NOTICE)))
        check("record: killed before %s, the board's notice after it is kept" % hold,
              others_text_kept)

    # 1b. A small message's record fits inside the inode (256 bytes
    # here): a delivery of "b" held after its first state is set takes no
    # attribute block, which every delivery would otherwise allocate,
    # journal and free. (A state names each page of its write: a large
    # message's takes a block.)
    def record_in_inode():
        _, box = spool_with_box()
        before = os.stat(box).st_blocks
        h = gulpit(box, msgs.path["b"], hold="write:1")
        h.wait_held()
        try:
            expect(record_of(box) is not None, "no record while held")
            held = os.stat(box).st_blocks
        finally:
            h.kill()
        expect(held == before, "the record took room outside the inode: %d blocks of 512 "
               "bytes before, %d with it" % (before, held))
    check("record: a stage stays inside the inode", record_in_inode)

    # 2. A copy made with its attributes (cp -a, rsync -X) carries the
    # record; the board rewrites the copy and puts it in the mailbox's
    # place. The record judges only the file it was written on: nothing is
    # cut.
    for tool in (["cp", "-a"], ["rsync", "-X"]):
        def copied_record(tool=tool):
            spool, box = spool_with_box()
            killed(box, msgs.path["a"], "fsetxattr:2")
            copy = spool / "box.new"
            run(tool + [str(box), str(copy)])
            expect(record_of(copy) is not None, "%s did not carry the record" % " ".join(tool))
            board = msgs.of("old") + NOTICE * 2000
            copy.write_bytes(board)
            copy.rename(box)
            deliver(box, msgs.path["b"])
            expect(box.read_bytes() == board + msgs.of("b"),
                   "the board's rewritten mailbox holds %s" %
                   describe(box.read_bytes(), dict(msgs.added, notice=NOTICE)))
        if shutil.which(tool[0]) is None:
            say("skip record: a copy made with %s (not installed)" % " ".join(tool))
            continue
        check("record: a copy (%s) rewritten by the board and moved in cuts nothing" %
              " ".join(tool), copied_record)

    # 3. A message killed at its fsync (its record complete) whose middle
    # never reached the file as written: 512 zero bytes 15 KiB into it.
    # The check covers every byte, so the next delivery cuts it off.
    def damaged_middle():
        _, box = spool_with_box()
        killed(box, msgs.path["m30"], "fsync:1")
        start = len(msgs.of("old"))
        expect(box.read_bytes() == msgs.of("old", "m30"), "the killed message is not whole")
        fd = os.open(box, os.O_WRONLY)
        try:
            os.pwrite(fd, b"\0" * 512, start + (15 << 10))
            os.fsync(fd)
        finally:
            os.close(fd)
        deliver(box, msgs.path["b"])
        expect_one_of(box, [["old", "b"]], msgs, "after the next delivery")
        disk.cut()
        expect_one_of(box, [["old", "b"]], msgs, "after the power cut")
    check("record: a complete message damaged in its middle is cut off", damaged_middle)

    # 4. gulpit --settle after a kill and after a power cut: the mailbox
    # is as the next delivery would leave it before any mail arrives, and
    # stays so; a reader that settles first (examples/read-mailbox) never
    # sees the part.
    reader = str(ROOT / "examples/read-mailbox")
    for how in ("killed halfway", "power cut halfway", "killed at its fsync"):
        def settle(how=how):
            _, box = spool_with_box()
            # Halfway: the second write of a message written in several.
            h = gulpit(box, msgs.path["a"] if "fsync" in how else msgs.path["long"],
                       hold="fsync:1" if "fsync" in how else "write:2")
            h.wait_held()
            if "power" in how:
                sync_fs(disk.mnt)
                disk.cut(h)
            else:
                h.kill()
            kept = ["old", "a"] if "fsync" in how else ["old"]
            r = run([reader, str(box)], check=False, env=dict(os.environ, GULPIT=GULPIT))
            expect(r.returncode == 0 and r.stdout == msgs.of(*kept),
                   "read-mailbox: status %d, read %s, %r" % (
                       r.returncode, describe(r.stdout, msgs.added), r.stderr))
            expect_one_of(box, [kept], msgs, "after the settle")
            expect(record_of(box) is None, "a record stays")
            disk.cut()
            expect_one_of(box, [kept], msgs, "after a power cut after the settle")
            r = run([GULPIT, "--settle", str(box)], check=False)
            expect(r.returncode == 0 and r.stdout == b"", "settled again: %d %r" % (
                r.returncode, r.stdout))
            expect_one_of(box, [kept], msgs, "settled again")
        check("record: gulpit --settle, %s, then read" % how, settle)


def record_room_cases(disk, msgs):
    """A mailbox whose attributes leave no room for the undo record: ext4
    with 128-byte inodes, which hold no attributes, and another program's
    attribute filling the mailbox's one attribute block. The mailbox takes
    mail as one on a file system without attributes does, and status 0
    survives a power cut; also where the record's first form would fit but
    not its completion."""
    image = disk.work / "inode128.img"
    if not image.exists():
        with open(image, "wb") as f:
            f.truncate(IMAGE_MIB << 20)
        run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "128", "-N", "1024",
             "-E", "lazy_itable_init=0,lazy_journal_init=0", str(image)])

    def fresh():
        disk.unmount()
        disk.put(image)
        disk.journaled = True
        disk.mount("")
        return new_spool(disk, msgs)

    def fits(box, size):
        """Whether a record of `size` bytes fits beside what is there."""
        try:
            os.setxattr(box, "user.gulpit-undo", b"x" * size)
        except OSError:
            return False
        os.removexattr(box, "user.gulpit-undo")
        return True

    def fill(box, room):
        """Another program's attribute, as long as leaves room(box) true."""
        for size in range(4096, 0, -4):
            try:
                os.setxattr(box, "user.other", b"o" * size)
            except OSError:
                continue
            if room(box):
                return
        raise CaseFailed("no size of the other attribute leaves the room asked for")

    def case(room):
        def run_case():
            box = fresh()
            fill(box, room)
            status, out = gulpit(box, msgs.path["a"]).finish()
            expect(status == 0 and out == "", "delivery: status %s, %r" % (status, out))
            expect("user.gulpit-undo" not in os.listxattr(box), "a record stays")
            disk.cut()
            expect_one_of(box, [["old", "a"]], msgs, "after the cut")
            deliver(box, msgs.path["b"])
            expect_one_of(box, [["old", "a", "b"]], msgs, "after the next delivery")
            expect(len(os.getxattr(box, "user.other")) > 3000, "the other attribute changed")
        return run_case
    check("record-room: no room for any record", case(lambda box: not fits(box, 8)))
    # A short first form would fit; its completion would not.
    check("record-room: room for a short record only",
          case(lambda box: fits(box, 20) and not fits(box, 56)))


