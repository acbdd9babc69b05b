"""Groups undo-kill, undo-cut, undo-move and undo-claims: the undo record
against another program's text appended after a delivery, a settle or a
move killed (or the power cut) at each step."""

import fcntl
import os

from delivery import later_block
from common import (CaseFailed, GULPIT, Held, MOVE_STATE_LOST, OPTIONS, board_appends, check,
                    commit_journal, deliver, describe, diagnose, expect, gulpit, new_spool,
                    parse_state, plain_steps, record_of, run, short_step, step_index, sync_fs,
                    trace_delivery, write_back)


def board_text(name, size):
    """A board's text of about `size` bytes, every line naming it."""
    lines, total = [], 0
    for n in range(size):
        if total >= size:
            break
        line = b"From board %s line %d: a note the board appended under its lock\r\n" % (
            name.encode(), n)
        lines.append(line)
        total += len(line)
    return b"".join(lines)


def expect_bytes(box, want, known, when, note=""):
    """The mailbox holds exactly `want`; `note` (a diagnosis taken before
    the run that changed it) goes with a failure."""
    data = box.read_bytes() if box.exists() else b""
    if data != want:
        raise CaseFailed("%s: the mailbox holds %s (%d NUL bytes); expected %s%s" % (
            when, describe(data, known), data.count(0), describe(want, known), note))


def settle_box(box):
    r = run([GULPIT, "--settle", str(box)], check=False)
    expect(r.returncode == 0 and r.stdout == b"", "gulpit --settle: status %d, %r" % (
        r.returncode, r.stdout))


def next_run(box, msgs, before, text, how, known):
    """After a killed delivery (or settle) and the board's text: the next
    delivery of "c", or gulpit --settle and then that delivery. The mailbox
    ends as `before`, the text byte for byte, the new message."""
    note = diagnose(box, record_of(box))
    if how == "settle":
        settle_box(box)
        expect_bytes(box, before + text, known, "after gulpit --settle", note)
        expect(record_of(box) is None, "a record stays after gulpit --settle")
        note = ""
    status, out = gulpit(box, msgs.path["c"]).finish()
    expect(status == 0 and out == "", "the next delivery: status %s, %r" % (status, out))
    expect_bytes(box, before + text + msgs.of("c"), known, "after the next delivery", note)
    expect(record_of(box) is None, "a record stays after the next delivery")


def undo_kill_cases(disk, msgs):
    """A delivery killed before each of its steps (held there, then
    SIGKILL; and strace's SIGKILL at each of its system calls), then the
    board appends under its lock without settling, then the next delivery
    or gulpit --settle: the earlier messages, the board's text byte for
    byte, then the new message; the killed one whole only when its
    complete state was set, never a part, never a NUL byte."""
    disk.fresh("")
    spool = disk.mnt / "undo-kill"
    spool.mkdir()
    n = [0]

    def mailbox():
        n[0] += 1
        box = spool / ("box%d" % n[0])
        deliver(box, msgs.path["old"])
        return box

    texts = {"small": board_text("small", 3000), "big": board_text("big", 200 << 10)}
    for message, text, how in (("a", "small", "delivery"), ("a", "big", "settle"),
                               ("b", "big", "delivery"), ("b", "small", "settle")):
        box = mailbox()
        steps = [s.replace(box.name, "box") for s in trace_delivery(box, msgs.path[message])]
        box.unlink()
        complete = max(i for i, s in enumerate(steps, 1) if short_step(s).endswith("(complete)"))
        known = dict(msgs.added, **{"board " + text: texts[text]})
        for k, s in enumerate(steps, 1):
            def case(message=message, text=text, how=how, k=k, complete=complete, known=known):
                box = mailbox()
                h = gulpit(box, msgs.path[message], hold=k)
                h.wait_held()
                h.kill()
                board_appends(box, texts[text])
                kept = (message,) if k > complete else ()
                next_run(box, msgs, msgs.of("old", *kept), texts[text], how, known)
                box.unlink()
            check("undo-kill: %s killed before step %d/%d %s, the board's %s text, then the %s" % (
                message, k, len(steps), short_step(s), text, how), case)

    # strace's SIGKILL at the entry of each system call (the call is not
    # made), the board's small text, the next delivery or a settle in turn.
    log = disk.work / "undo-strace.log"
    box = mailbox()
    with open(msgs.path["a"], "rb") as message:
        run(["strace", "-qq", "-o", str(log), GULPIT, str(box)], stdin=message)
    box.unlink()
    calls, complete = [], None
    for line in log.read_text().splitlines():
        name = line.split("(", 1)[0]
        if name and name.isidentifier():
            calls.append(name)
            if name == "fsetxattr" and '"gU4c' in line:
                complete = len(calls)
    expect(complete is not None, "no complete state among the calls:\n" + log.read_text())
    counts = {}
    text = texts["small"]
    known = dict(msgs.added, **{"board small": text})
    for i, name in enumerate(calls, 1):
        counts[name] = counts.get(name, 0) + 1
        if name in ("execve", "exit_group"):
            continue
        how = ("delivery", "settle")[i % 2]

        def case(name=name, nth=counts[name], i=i, how=how):
            box = mailbox()
            with open(msgs.path["a"], "rb") as message:
                r = run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + name,
                         "-e", "inject=%s:signal=KILL:when=%d" % (name, nth), GULPIT, str(box)],
                        check=False, stdin=message)
            expect(r.returncode != 0, "gulpit was not killed")
            board_appends(box, text)
            next_run(box, msgs, msgs.of("old", *(("a",) if i > complete else ())), text, how,
                     known)
            box.unlink()
        check("undo-kill: strace SIGKILL at call %d/%d, %s #%d, the board's text, then the %s" % (
            i, len(calls), name, counts[name], how), case)


def undo_cut_cases(disk, msgs):
    """The power goes while a delivery is held before each of its steps
    (nothing more written back, everything synced, or the first blocks and
    a journal commit), then at "boot" gulpit --settle: no NUL byte, no
    part, the message there once it was synced; then the board appends
    under its lock and the next delivery keeps its text. (A board that
    appends after the power cut and before the settle is a documented
    limit: its text can fall where the unwritten write would have been.)"""
    def nothing(box):
        pass

    def everything(box):
        sync_fs(disk.mnt)

    def first_blocks(box):
        write_back(box, 64 << 10)
        commit_journal(disk.mnt)

    text = board_text("boot", 3000)
    known = dict(msgs.added, **{"board text": text})
    for label, options in OPTIONS:
        steps = plain_steps(disk, msgs, options)
        complete = max(i for i, s in enumerate(steps, 1) if short_step(s).endswith("(complete)"))
        synced = step_index(steps, "fsync", "box")
        for how, before_cut in (("", nothing), (", sync -f", everything),
                                (", first blocks and a commit", first_blocks),
                                (", the last page and a commit", lambda box: later_block(disk, box,
                                                                                         msgs))):
            for k, s in enumerate(steps, 1):
                def case(options=options, before_cut=before_cut, k=k, complete=complete,
                         synced=synced):
                    disk.fresh(options)
                    box = new_spool(disk, msgs)
                    h = gulpit(box, msgs.path["a"], hold=k)
                    h.wait_held()
                    before_cut(box)
                    disk.cut(h)
                    note = diagnose(box, record_of(box))
                    settle_box(box)
                    wants = [msgs.of("old"), msgs.of("old", "a")]
                    wants = wants[1:] if k > synced else wants[:1] if k <= complete else wants
                    data = box.read_bytes()
                    if data not in wants:
                        raise CaseFailed(
                            "after the settle: the mailbox holds %s (%d NUL bytes); "
                            "expected %s%s" % (describe(data, known), data.count(0),
                                               " or ".join(describe(w, known) for w in wants),
                                               note))
                    expect(record_of(box) is None, "a record stays after the settle")
                    board_appends(box, text)
                    deliver(box, msgs.path["c"])
                    expect_bytes(box, data + text + msgs.of("c"), known,
                                 "after the board's text and the next delivery")
                check("undo-cut %s%s, cut before step %d/%d %s, then --settle, the board's "
                      "text, a delivery" % (label, how, k, len(steps), short_step(s)), case)


def undo_move_cases(disk, msgs):
    """A settle or a delivery that moves the board's text down over a
    killed delivery's part (or cuts a part that nothing follows), killed
    before each of its steps; then the board appends more text under its
    lock, as long as the gap or longer; then the next delivery, or
    gulpit --settle and then a delivery: every text there once, byte for
    byte, in order. And the power cut at each step of the move, then
    gulpit --settle: the board's text once, byte for byte."""
    # (killed message, the killed delivery's hold, the board's text before,
    # the board's text after the kill); a delivery of "a" (one write) killed
    # before its complete state leaves all of its bytes as a part.
    setups = {
        "b's part, 12 KB after it (pieces as long as the gap)":
            ("b", "fsetxattr:2", board_text("before", 12000), board_text("after", 4000)),
        "a's part, 3 KB after it (one piece)":
            ("a", "fsetxattr:2", board_text("before", 3000), board_text("after", 330 << 10)),
        "a's part, nothing after it (a cut)":
            ("a", "fsetxattr:2", b"", board_text("after", 3000)),
        "a's part, nothing after it (a cut), then 200 KB":
            ("a", "fsetxattr:2", b"", board_text("after", 200 << 10)),
    }
    disk.fresh("")
    spool = disk.mnt / "undo-move"
    spool.mkdir()
    n = [0]

    def setup(killed, hold, before):
        n[0] += 1
        box = spool / ("box%d" % n[0])
        deliver(box, msgs.path["old"])
        h = gulpit(box, msgs.path[killed], hold=hold)
        h.wait_held()
        h.kill()
        if before:
            board_appends(box, before)
        return box

    def mover(box, who, hold=None, trace=False):
        if who == "settle":
            return Held([GULPIT, "--settle", str(box)], hold=hold, trace=trace)
        return gulpit(box, msgs.path["m30"], hold=hold, trace=trace)

    for label, (killed, hold, before, after) in setups.items():
        known = dict(msgs.added, **{"board before": before, "board after": after})
        for who in ("settle", "delivery"):
            box = setup(killed, hold, before)
            h = mover(box, who, trace=True)
            status, out = h.finish()
            expect(status == 0 and out == "", "the %s: status %s, %r" % (who, status, out))
            steps = [s.replace(box.name, "box") for s in h.steps()]
            box.unlink()
            complete = max([i for i, s in enumerate(steps, 1)
                            if short_step(s).endswith("(complete)")] or [len(steps) + 1])
            for k, s in enumerate(steps, 1):
                for how in ("delivery", "settle"):
                    def case(killed=killed, hold=hold, before=before, after=after, who=who,
                             k=k, how=how, complete=complete, known=known):
                        box = setup(killed, hold, before)
                        h = mover(box, who, hold=k)
                        h.wait_held()
                        h.kill()
                        board_appends(box, after)
                        kept = ("m30",) if who == "delivery" and k > complete else ()
                        next_run(box, msgs, msgs.of("old") + before + msgs.of(*kept), after, how,
                                 known)
                        box.unlink()
                    check("undo-move: %s; the %s killed before step %d/%d %s, the board's "
                          "text, then the %s" % (label, who, k, len(steps), short_step(s), how),
                          case)

    # The power cut while the settle is held at each step of its move.
    for label, (killed, hold, before, after) in list(setups.items())[:2]:
        known = dict(msgs.added, **{"board before": before})

        def cut_setup(killed=killed, hold=hold, before=before):
            disk.fresh("")
            box = new_spool(disk, msgs)
            h = gulpit(box, msgs.path[killed], hold=hold)
            h.wait_held()
            h.kill()
            board_appends(box, before)
            sync_fs(disk.mnt)
            return box
        h = mover(cut_setup(), "settle", trace=True)
        h.finish()
        steps = h.steps()
        for synced in (False, True):
            for k, s in enumerate(steps, 1):
                def case(k=k, synced=synced, cut_setup=cut_setup, before=before, known=known):
                    box = cut_setup()
                    h = mover(box, "settle", hold=k)
                    h.wait_held()
                    if synced:
                        sync_fs(disk.mnt)
                    live = parse_state(record_of(box))
                    disk.cut(h)
                    found = parse_state(record_of(box))
                    settle_box(box)
                    try:
                        expect_bytes(box, msgs.of("old") + before, known, "settled after the cut")
                    except CaseFailed as e:
                        if live and live["kind"] == "m" and (found or {}).get("kind") != "m":
                            raise CaseFailed("%s [%s: state m (%d of %d moved) when the power "
                                             "went, state %s after it]" % (
                                                 e, MOVE_STATE_LOST, live["check"],
                                                 live["length"], (found or {}).get("kind")))
                        raise
                    expect(record_of(box) is None, "a record stays after the settle")
                check("undo-move: %s; power cut%s while the settle is held before step %d/%d "
                      "%s, then --settle" % (label, ", sync -f" if synced else "", k, len(steps),
                                             short_step(s)), case)


def undo_claims_cases(disk, msgs):
    """A board that empties the mailbox, or cuts it back to where the
    killed delivery began, under its lock, and then appends its text: the
    record claims nothing any more, and the next delivery keeps the text."""
    disk.fresh("")
    spool = disk.mnt / "undo-claims"
    spool.mkdir()
    n = [0]
    for hold in ("write:2", "fsetxattr:4", "fsync:1"):
        for board in ("empties the mailbox", "cuts it back to the killed delivery's start"):
            for size in (3000, 200 << 10):
                def case(hold=hold, board=board, size=size):
                    n[0] += 1
                    box = spool / ("box%d" % n[0])
                    deliver(box, msgs.path["old"])
                    # Several writes: more than is read before the lock.
                    h = gulpit(box, msgs.path["long"], hold=hold)
                    h.wait_held()
                    h.kill()
                    text = board_text("rewrite", size)
                    keep = 0 if board.startswith("empties") else len(msgs.of("old"))
                    fd = os.open(box, os.O_RDWR)
                    try:
                        fcntl.lockf(fd, fcntl.LOCK_EX)
                        os.ftruncate(fd, keep)
                        os.pwrite(fd, text, keep)
                        os.fsync(fd)
                    finally:
                        os.close(fd)
                    before = msgs.of("old")[:keep]
                    next_run(box, msgs, before, text, "delivery",
                             dict(msgs.added, **{"board text": text}))
                check("undo-claims: a killed delivery (before %s), the board %s and appends "
                      "%d bytes, then a delivery" % (hold, board, size), case)


