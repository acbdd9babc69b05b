"""Group names: one mailbox by several names, a mailbox replaced, files that
are not gulpit's (the record's binding to its file)."""

import os

from common import check, deliver, expect, expect_one_of, gulpit, plain_steps, step_index


def name_cases(disk, msgs):
    """One mailbox by several names, a mailbox replaced, files that are not
    gulpit's: no power cut, only the record's binding to the file."""
    disk.fresh("")
    steps = plain_steps(disk, msgs, "")
    second_write = [i for i, s in enumerate(plain_steps(disk, msgs, "", "long"), 1)
                    if s.startswith("write box")][1]
    lock = step_index(steps, "fcntl", "box")
    disk.fresh("")
    n = [0]

    def spool_with_box():
        n[0] += 1
        spool = disk.mnt / ("names%d" % n[0])
        spool.mkdir()
        box = spool / "box"
        deliver(box, msgs.path["old"])
        return spool, box

    def killed_midway(box):
        """A delivery of "long" killed halfway through its message."""
        h = gulpit(box, msgs.path["long"], hold=second_write)
        h.wait_held()
        h.kill()

    def other_name(kind):
        def case():
            spool, box = spool_with_box()
            if kind == "hard link":
                os.link(box, spool / "other")
                other = spool / "other"
            elif kind == "symbolic link":
                os.symlink("box", spool / "other")
                other = spool / "other"
            else:  # a linked directory
                os.symlink(spool.name, disk.mnt / (spool.name + "-alias"))
                other = disk.mnt / (spool.name + "-alias") / "box"
            killed_midway(box)
            deliver(other, msgs.path["b"])
            expect_one_of(box, [["old", "b"]], msgs, "after the delivery through " + kind)
            deliver(box, msgs.path["big"])
            expect_one_of(box, [["old", "b", "big"]], msgs, "after the next delivery")
        return case
    for kind in ("hard link", "symbolic link", "linked directory"):
        check("names: killed delivery, then one through a %s" % kind, other_name(kind))

    def inode_reused():
        spool, box = spool_with_box()
        killed_midway(box)
        box.unlink()
        board = spool / "board-text"
        board.write_bytes(msgs.of("big"))
        board.rename(box)  # the board's new mailbox, very likely on the freed inode
        deliver(box, msgs.path["b"])
        expect_one_of(box, [["big", "b"]], msgs, "after the delivery")
    check("names: the mailbox deleted and written anew after a killed delivery", inode_reused)

    def users_file():
        spool, box = spool_with_box()
        mine = spool / "box.gulpit-undo"
        mine.write_text("my own notes\n")
        deliver(box, msgs.path["a"])
        expect(mine.exists() and mine.read_text() == "my own notes\n",
               "box.gulpit-undo, a user's own file, was changed or removed")
        expect_one_of(box, [["old", "a"]], msgs, "after the delivery")
    check("names: a user's file at the old record's name is left alone", users_file)

    def long_name():
        spool, _ = spool_with_box()
        box = spool / ("m" * 255)
        deliver(box, msgs.path["a"])
        deliver(box, msgs.path["b"])
        expect_one_of(box, [["a", "b"]], msgs, "a mailbox with a 255-byte name")
    check("names: a mailbox named with 255 bytes takes mail", long_name)

    def changed_while_waiting(how):
        def case():
            spool, box = spool_with_box()
            h = gulpit(box, msgs.path["a"], hold=lock)
            h.wait_held()
            if how == "removed":
                box.unlink()
            else:
                board = spool / "board-text"
                board.write_bytes(msgs.of("big"))
                board.rename(box)
            h.go_on()
            status, out = h.finish()
            expect(status == 0, "delivery: status %s, %r" % (status, out))
            expect_one_of(box, [["a"] if how == "removed" else ["big", "a"]], msgs,
                          "the mailbox " + how + " while the delivery waited for its lock")
        return case
    for how in ("removed", "replaced"):
        check("names: the mailbox %s while a delivery waits for the lock" % how,
              changed_while_waiting(how))


