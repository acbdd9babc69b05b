"""Group refused-cut (btrfs): a mailbox whose subvolume's quota is used up,
so that btrfs refuses a cut half-way: shrinking a file to a length inside
a page rewrites that page (copy on write), and over the quota the file
system has already turned the page's bytes from the new end on to NUL when
it fails with EDQUOT. gulpit must stop with a line, never leave a part or a
NUL byte that a later run takes for mail, and finish the job once there is
room again. ext4 and xfs never refuse a cut (shrinking takes no new
blocks there), so the group runs on btrfs only."""

import errno
import os

from common import (CaseFailed, GULPIT, OPTIONS, check, deliver, describe, expect, gulpit,
                    record_of, run, say, short_step, sync_fs, trace_delivery)


def quota_limit(disk, limit):
    """The spool subvolume's limit on the bytes it refers to (a number, or
    "none")."""
    run(["btrfs", "qgroup", "limit", str(limit), str(disk.mnt / "spool")])
    if limit == "none":
        sync_fs(disk.mnt)  # what was freed counts as free only after a commit


def refused_cut_cases(disk, msgs):
    """A delivery of "a" killed before each of its steps (or none killed,
    and the quota runs out during that delivery itself), the quota used up,
    then the next delivery or gulpit --settle: status 0 only where the
    mailbox is then exactly as it should be, otherwise one line naming the
    mailbox; the power cut after it or not; then, with room again, a
    delivery, or gulpit --settle and a delivery (in turn by step): the
    earlier messages and the new one, the killed one only where its state
    was complete, no NUL byte, no record."""
    def spool(options):
        disk.fresh(options)
        run(["btrfs", "quota", "enable", str(disk.mnt)])
        run(["btrfs", "subvolume", "create", str(disk.mnt / "spool")])
        box = disk.mnt / "spool" / "box"
        deliver(box, msgs.path["old"])
        return box

    # First what every case here rests on: over the quota, a cut into the
    # middle of a page is refused once the page's bytes from the new end on
    # are NUL.
    def btrfs_refuses_the_cut():
        box = spool("")
        text = msgs.of("a")
        with open(box, "ab") as f:
            f.write(text)
        quota_limit(disk, referred(disk))
        end = len(msgs.of("old"))
        try:
            os.truncate(box, end)
            raise CaseFailed("the cut over the quota was made")
        except OSError as e:
            expect(e.errno == errno.EDQUOT, "the cut over the quota: %s" % e)
        data = box.read_bytes()
        page_end = (end // 4096 + 1) * 4096
        expect(len(data) == end + len(text) and data[end:page_end] == b"\0" * (page_end - end)
               and data[page_end:] == text[page_end - end:],
               "after the refused cut the file holds %d bytes, %d NUL" % (len(data),
                                                                          data.count(0)))
    check("refused-cut: over the quota btrfs turns the page's end to NUL and refuses the cut",
          btrfs_refuses_the_cut)

    seen = []  # (the run over the quota failed, it left NUL bytes)
    for label, options in OPTIONS:
        steps = trace_delivery(spool(options), msgs.path["a"])
        complete = max(i for i, s in enumerate(steps, 1) if short_step(s).endswith("(complete)"))
        rows = [(None, "delivery")] + [(k, who) for k in range(1, len(steps) + 1)
                                       for who in ("delivery", "settle")]
        for k, refused_by in rows:
            for cut in (False, True):
                def case(options=options, k=k, refused_by=refused_by, cut=cut):
                    box = spool(options)
                    kept = ("a",) if k is not None and k > complete else ()
                    if k is None:
                        # Room for part of "a" only: its writes are refused.
                        quota_limit(disk, referred(disk) + (128 << 10))
                        status, out = gulpit(box, msgs.path["a"]).finish()
                        expect(status != 0, "a delivery over the quota: status 0")
                    else:
                        h = gulpit(box, msgs.path["a"], hold=k)
                        h.wait_held()
                        h.kill()
                        quota_limit(disk, referred(disk))
                        if refused_by == "settle":
                            r = run([GULPIT, "--settle", str(box)], check=False)
                            status, out = r.returncode, r.stdout.decode(errors="replace")
                        else:
                            status, out = gulpit(box, msgs.path["b"]).finish()
                    refused_run(box, refused_by, msgs, kept, out, status)
                    left = box.read_bytes()
                    seen.append((status != 0, left.count(0) > 0))
                    if cut:
                        disk.cut()
                    quota_limit(disk, "none")
                    if k is not None and k % 2:
                        r = run([GULPIT, "--settle", str(box)], check=False)
                        expect(r.returncode == 0 and r.stdout == b"",
                               "gulpit --settle with room again: status %d, %r" % (
                                   r.returncode, r.stdout))
                    # (A delivery of "b" that got status 0 above is there.)
                    if box.read_bytes() != msgs.of("old", *kept, "b"):
                        deliver(box, msgs.path["b"])
                    data = box.read_bytes()
                    if data != msgs.of("old", *kept, "b") or record_of(box) is not None:
                        raise CaseFailed(
                            "with room again: the mailbox holds %s (%d NUL bytes)%s; expected "
                            "%s; after the refused run it held %s (%d NUL bytes)" % (
                                describe(data, msgs.added), data.count(0),
                                ", a record" if record_of(box) else "",
                                "+".join(("old",) + kept + ("b",)),
                                describe(left, msgs.added), left.count(0)))
                if k is None:
                    what = "a delivery of a running over the quota"
                else:
                    what = "a delivery of a killed before step %d/%d %s, the quota used up, " \
                           "the %s" % (k, len(steps), short_step(steps[k - 1]), refused_by)
                check("refused-cut %s, %s%s; room again, then %s" % (
                    label, what, ", a power cut" if cut else "",
                    "--settle and a delivery" if k is not None and k % 2 else "a delivery"),
                    case)
    say("  refused-cut: %d runs over the quota, %d of them stopped with a line, %d left NUL "
        "bytes (a cut refused half-way)" % (len(seen), sum(f for f, _ in seen),
                                            sum(n for _, n in seen)))


def referred(disk):
    """The bytes the spool subvolume refers to, brought up to date by a
    commit."""
    sync_fs(disk.mnt)
    r = run(["btrfs", "qgroup", "show", "--raw", "-r", str(disk.mnt / "spool")])
    rows = [line.split() for line in r.stdout.decode().splitlines()
            if line.startswith("0/") and line.split()[-1] == "spool"]
    expect(len(rows) == 1, "no quota group of the spool:\n" + r.stdout.decode())
    return int(rows[0][1])


def refused_run(box, who, msgs, kept, out, status):
    """A run over the quota: status 0 only with the mailbox exactly as it
    should be; otherwise one line that names the mailbox."""
    if status == 0:
        want = msgs.of("old", *kept, *(("b",) if who == "delivery" else ()))
        data = box.read_bytes()
        expect(data == want and out == "",
               "the %s over the quota: status 0, %r, the mailbox holding %s (%d NUL bytes); "
               "expected %s" % (who, out, describe(data, msgs.added), data.count(0),
                                describe(want, msgs.added)))
        return
    lines = out.splitlines()
    expect(len(lines) == 1 and str(box) in lines[0],
           "the %s over the quota: status %s and %r, not one line naming the mailbox" % (
               who, status, out))
    expect(box.read_bytes().startswith(msgs.of("old")), "the %s over the quota changed the "
           "mail before it" % who)
