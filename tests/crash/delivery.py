"""Groups after-status, held, first-page, killed-then-held, strace-kill and
signal: a delivery that the power, a kill or a signal meets at each of its
steps."""

import os
import signal

from common import (CaseFailed, FS, GULPIT, OPTIONS, check, commit_journal, deliver, describe,
                    diagnose, expect, expect_one_of, gulpit, new_spool, parse_state, plain_steps,
                    record_of, run, step_index, sync_fs, trace_delivery, write_back,
                    write_back_range)


def after_status_cases(disk, msgs):
    """Status 0, then the power goes at once: the message stays, and the next
    delivery keeps it."""
    # First the cut itself, on which every case here rests: what was
    # written and not synced is gone after it (on each of these file systems
    # file data waits in memory for 30 s), what was synced is there.
    def the_cut_loses_what_was_not_synced():
        disk.fresh("")
        synced, unsynced = disk.mnt / "synced", disk.mnt / "unsynced"
        for path, sync in ((synced, True), (unsynced, False)):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                os.write(fd, b"s" * 70000)
                if sync:
                    os.fsync(fd)
            finally:
                os.close(fd)
        sync_dir = os.open(disk.mnt, os.O_RDONLY)
        try:
            os.fsync(sync_dir)
        finally:
            os.close(sync_dir)
        disk.cut()
        expect(synced.read_bytes() == b"s" * 70000, "the synced file after the cut: %d bytes" %
               len(synced.read_bytes()))
        left = unsynced.read_bytes() if unsynced.exists() else b""
        expect(left.count(b"s") == 0, "the file never synced kept %d of its bytes" %
               left.count(b"s"))
    check("the cut: a synced file stays, what was never synced is gone",
          the_cut_loses_what_was_not_synced)

    for label, options in OPTIONS:
        for sync_during in (False, True):
            def case(options=options, sync_during=sync_during):
                first_write = step_index(plain_steps(disk, msgs, options), "write", "box")
                disk.fresh(options)
                box = new_spool(disk, msgs)
                h = gulpit(box, msgs.path["a"], hold=first_write if sync_during else None)
                if sync_during:
                    h.wait_held()
                    sync_fs(disk.mnt)  # a commit while the delivery runs
                    h.go_on()
                status, out = h.finish()
                expect(status == 0, "delivery: status %s, %r" % (status, out))
                disk.cut()
                expect_one_of(box, [["old", "a"]], msgs, "after the cut")
                deliver(box, msgs.path["b"])
                expect_one_of(box, [["old", "a", "b"]], msgs, "after the next delivery")
            check("after-status %s%s" % (label, ", sync -f during it" if sync_during else ""),
                  case)

    def new_mailbox(features):
        def case():
            disk.fresh("", features)
            spool = disk.mnt / "spool"
            spool.mkdir()
            sync_fs(disk.mnt)
            box = spool / "box"
            deliver(box, msgs.path["a"])
            disk.cut()
            expect_one_of(box, [["a"]], msgs, "after the cut")
            deliver(box, msgs.path["b"])
            expect_one_of(box, [["a", "b"]], msgs, "after the next delivery")
        return case
    check("after-status new mailbox", new_mailbox(""))
    if FS == "ext4":
        check("after-status new mailbox, no journal", new_mailbox("^has_journal"))


def held_cases(disk, msgs):
    """The power goes while a delivery is held before each of its steps;
    then the next delivery: nothing acknowledged lost, the cut message
    absent or whole."""
    # Before the copy: nothing more, or everything written back and
    # committed (sync -f), or only the mailbox's first blocks written back
    # and the journal committed, as the flusher and another program's fsync
    # would do.
    def nothing(box):
        pass

    def everything(box):
        sync_fs(disk.mnt)

    def first_blocks(box):
        write_back(box, 64 << 10)
        commit_journal(disk.mnt)

    for label, options in OPTIONS:
        steps = plain_steps(disk, msgs, options)
        for how, before_cut in (("", nothing), (", sync -f", everything),
                                (", first blocks and a commit", first_blocks),
                                (", the last page and a commit", lambda box: later_block(disk, box,
                                                                                         msgs))):
            for k, s in enumerate(steps, 1):
                def case(options=options, before_cut=before_cut, k=k):
                    disk.fresh(options)
                    box = new_spool(disk, msgs)
                    h = gulpit(box, msgs.path["a"], hold=k)
                    h.wait_held()
                    before_cut(box)
                    disk.cut(h)
                    expect(h.status != 0, "the held delivery ended with status 0")
                    note = diagnose(box, record_of(box))
                    deliver(box, msgs.path["b"])
                    try:
                        expect_one_of(box, [["old", "b"], ["old", "a", "b"]], msgs,
                                      "after the next delivery")
                    except CaseFailed as e:
                        raise CaseFailed(str(e) + note)
                check("held %s%s, cut before step %d/%d %s" % (label, how, k, len(steps), s),
                      case)


    # A new mailbox: the cut may take its name too, never leave part of its
    # first message.
    disk.fresh("")
    (disk.mnt / "spool").mkdir()
    steps = trace_delivery(disk.mnt / "spool" / "box", msgs.path["a"])
    for commit in (False, True):
        for k, s in enumerate(steps, 1):
            def case(commit=commit, k=k):
                disk.fresh("")
                spool = disk.mnt / "spool"
                spool.mkdir()
                sync_fs(disk.mnt)
                box = spool / "box"
                h = gulpit(box, msgs.path["a"], hold=k)
                h.wait_held()
                if commit:
                    sync_fs(disk.mnt)
                disk.cut(h)
                expect(h.status != 0, "the held delivery ended with status 0")
                deliver(box, msgs.path["b"])
                expect_one_of(box, [["b"], ["a", "b"]], msgs, "after the next delivery")
            check("held new mailbox%s, cut before step %d/%d %s" % (
                ", sync -f" if commit else "", k, len(steps), s), case)


def later_block(disk, box, msgs):
    """The flusher wrote back the file's last page and none of the
    unsynced pages before it (its writeback goes round the file from where
    it stopped last), and another program's fsync committed the journal:
    the file on the disk may reach past pages never written, holes that
    read as NUL."""
    size = os.stat(box).st_size
    write_back_range(box, max(len(msgs.of("old")), (size - 1) // 4096 * 4096), 4096)
    commit_journal(disk.mnt)


def first_page_cases(disk, msgs):
    """The power goes while a delivery is held before its fsync, after only
    the page its last write shares with the write before it went to the
    disk (the flusher, another program's sync_file_range) and the journal
    committed: the file on the disk ends at that page's boundary, its
    fewer than 512 bytes of the last write there. Those bytes are the
    delivery's, cut with the rest; once they were taken for another
    program's text and moved down, a rare failure of the held group."""
    for label, options in OPTIONS:
        k = step_index(plain_steps(disk, msgs, options, "long"), "fsync", "box")

        def case(options=options, k=k):
            disk.fresh(options)
            box = new_spool(disk, msgs)
            h = gulpit(box, msgs.path["long"], hold=k)
            h.wait_held()
            st = parse_state(record_of(box))
            expect(st is not None and st["begun"] % 4096 > 3584,
                   "the last write begins %s bytes into a page, not in its last 512"
                   % (st and st["begun"] % 4096))
            write_back_range(box, st["begun"] // 4096 * 4096, 4096)
            commit_journal(disk.mnt)
            disk.cut(h)
            expect(h.status != 0, "the held delivery ended with status 0")
            deliver(box, msgs.path["b"])
            expect_one_of(box, [["old", "b"], ["old", "long", "b"]], msgs,
                          "after the next delivery")
        check("first page %s, cut before the fsync with the last write's first page on the disk"
              % label, case)


def killed_then_held_cases(disk, msgs):
    """A delivery killed just before its fsync (its undo record complete),
    then the power goes while the next delivery is held before each of its
    steps, with the mailbox's first blocks written back and the journal
    committed: the killed message whole or absent, never in part."""
    # ext4's data=writeback with nodelalloc: sizes and allocations reach
    # the disk without their data, so the killed message can be there to
    # its full length with zeros where its blocks were never written; only
    # a check of its bytes tells it from a whole one. (xfs, like it, logs a
    # size change apart from the data; its own options are in the table.)
    tables = {"ext4": [("defaults", ""), ("data=writeback,nodelalloc",
                                          "data=writeback,nodelalloc")]}
    for label, options in tables.get(FS, OPTIONS):
        fsync_step = step_index(plain_steps(disk, msgs, options, "big"), "fsync", "box")

        def setup(options=options, fsync_step=fsync_step):
            disk.fresh(options)
            box = new_spool(disk, msgs)
            h = gulpit(box, msgs.path["big"], hold=fsync_step)
            h.wait_held()
            h.kill()
            return box

        steps = trace_delivery(setup(), msgs.path["a"])
        for k, s in enumerate(steps, 1):
            def case(k=k, setup=setup):
                box = setup()
                h = gulpit(box, msgs.path["a"], hold=k)
                h.wait_held()
                write_back(box, 64 << 10)
                commit_journal(disk.mnt)
                disk.cut(h)
                expect(h.status != 0, "the held delivery ended with status 0")
                deliver(box, msgs.path["b"])
                expect_one_of(box, [["old", "b"], ["old", "big", "b"], ["old", "a", "b"],
                                    ["old", "big", "a", "b"]], msgs, "after the next delivery")
            check("killed-then-held %s, cut before step %d/%d %s" % (label, k, len(steps), s),
                  case)


def strace_kill_cases(disk, msgs):
    """SIGKILL at each system call of a delivery, then a delivery: the
    mailbox holds the acknowledged messages and the killed one whole or not
    at all. On a clean mailbox, and on one that a killed delivery left
    (halfway through its message, or just before its fsync), where the
    system calls that only set signal actions are left out."""
    disk.fresh("")
    plain = plain_steps(disk, msgs, "")
    # Halfway: the second write of a message longer than is read before the
    # lock.
    halfway = [i for i, s in enumerate(plain_steps(disk, msgs, "", "long"), 1)
               if s.startswith("write box")][1]
    before_sync = step_index(plain, "fsync", "box")
    disk.fresh("")
    spool = disk.mnt / "strace"
    spool.mkdir()
    log = disk.work / "strace.log"
    n = [0]

    def mailbox(killed_at):
        n[0] += 1
        box = spool / ("box%d" % n[0])
        deliver(box, msgs.path["old"])
        if killed_at:
            message, step = killed_at
            h = gulpit(box, msgs.path[message], hold=step)
            h.wait_held()
            h.kill()
        return box

    before_sync = ("a", before_sync)
    for label, killed_at in (("", None), (" after a kill halfway", ("long", halfway)),
                             (" after a kill before the sync", before_sync)):
        box = mailbox(killed_at)
        with open(msgs.path["big"], "rb") as message:
            run(["strace", "-qq", "-o", str(log), GULPIT, str(box)], stdin=message)
        box.unlink()
        calls = []
        for line in log.read_text().splitlines():
            name = line.split("(", 1)[0]
            if name and name.isidentifier():
                calls.append(name)
        killed = [[]] if killed_at != before_sync else [[], ["a"]]
        counts = {}
        for i, name in enumerate(calls):
            counts[name] = counts.get(name, 0) + 1
            nth = counts[name]
            # Not the start of the program (strace runs it before it counts),
            # nor its end (the kill would come with the exit itself).
            if name in ("execve", "exit_group") or (killed_at and name == "rt_sigaction"):
                continue

            def case(name=name, nth=nth, killed_at=killed_at, killed=killed):
                box = mailbox(killed_at)
                try:
                    with open(msgs.path["big"], "rb") as message:
                        r = run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + name,
                                 "-e", "inject=%s:signal=KILL:when=%d" % (name, nth), GULPIT,
                                 str(box)], check=False, stdin=message)
                    expect(r.returncode != 0, "gulpit was not killed")
                    deliver(box, msgs.path["b"])
                    expect_one_of(box, [["old"] + a + big + ["b"] for a in killed
                                        for big in ([], ["big"])], msgs,
                                  "after the next delivery")
                finally:
                    box.unlink()  # room for the next case
            check("strace-kill%s at call %d/%d, %s #%d" % (label, i + 1, len(calls), name, nth),
                  case)


def signal_cases(disk, msgs):
    """TERM, INT or HUP right after each step: status 0 exactly when the
    message is there, otherwise the mailbox as it was; once the mailbox is
    synced, always status 0. On a clean mailbox, and on one that a killed
    delivery left (halfway through its message, or just before its fsync)."""
    disk.fresh("")
    spool = disk.mnt / "signal"
    spool.mkdir()
    plain = plain_steps(disk, msgs, "")
    # Halfway: the second write of a message longer than is read before the
    # lock.
    halfway = [i for i, s in enumerate(plain_steps(disk, msgs, "", "long"), 1)
               if s.startswith("write box")][1]
    before_sync = step_index(plain, "fsync", "box")
    disk.fresh("")
    spool.mkdir()
    n = [0]

    def mailbox(killed_at):
        """A mailbox holding "old", and a delivery killed before the given
        step: of "long" halfway, else of "a"."""
        n[0] += 1
        box = spool / ("box%d" % n[0])
        deliver(box, msgs.path["old"])
        if killed_at:
            message, step = killed_at
            h = gulpit(box, msgs.path[message], hold=step)
            h.wait_held()
            h.kill()
        return box

    before_sync = ("a", before_sync)
    for label, killed_at in (("", None), (" after a kill halfway", ("long", halfway)),
                             (" after a kill before the sync", before_sync)):
        box = mailbox(killed_at)
        steps = [s.replace(box.name, "box") for s in trace_delivery(box, msgs.path["big"])]
        box.unlink()
        synced = max(i for i, s in enumerate(steps, 1) if s == "fsync box")
        # What may stay of the killed delivery: nothing when it was cut
        # short, all of it when it wrote everything.
        killed = [[]] if killed_at != before_sync else [[], ["a"]]
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for k in range(1, len(steps) + 1):
                def case(sig=sig, k=k, killed_at=killed_at, synced=synced, killed=killed):
                    box = mailbox(killed_at)
                    before = box.read_bytes()
                    h = gulpit(box, msgs.path["big"], hold=k)
                    h.wait_held()
                    h.p.send_signal(sig)
                    h.go_on()
                    status, out = h.finish()
                    if status == 0:
                        expect_one_of(box, [["old"] + a + ["big"] for a in killed], msgs,
                                      "status 0")
                        expect(out == "", "status 0 with output %r" % out)
                    else:
                        expect(box.read_bytes() == before or
                               box.read_bytes() in [msgs.of("old", *a) for a in killed],
                               "status %s (%r): the mailbox holds %s" % (
                                   status, out, describe(box.read_bytes(), msgs.added)))
                        expect(k <= synced, "status %s, %r, with the message synced" % (
                            status, out))
                    deliver(box, msgs.path["b"])
                    big = ["big"] if status == 0 else []
                    expect_one_of(box, [["old"] + a + big + ["b"] for a in killed], msgs,
                                  "after the next delivery")
                    box.unlink()
                check("signal %s%s after step %d/%d %s" % (
                    signal.Signals(sig).name, label, k - 1, len(steps),
                    steps[k - 2] if k > 1 else "(start)"), case)


