"""Checks of deliveries cut short: killed waiting for the lock, a signal
after gulpit's commit, a run past the pipe's timeout."""

import fcntl
import os
import pathlib
import re
import signal

from held import LockHolder, F_OFD_SETLKW, gulpits_for, wait_until, waiting_in
from common import DOMAIN, clear, expect, expect_mailbox, mailbox_count, message, settle
from transports import EXIM_PIPE_TIMEOUT


def run_queue_until(t, what, box, count, seconds=30):
    """Runs the queue once a second until box holds count messages and the
    queue is empty. One queue run is not enough: it may find the message
    still held by the process that deferred it (Exim logs "Spool file ...
    is locked") and pass it by, on a busy machine for longer than the retry
    that would come of itself."""
    def delivered():
        if mailbox_count(box) >= count and t.queue_empty():
            return True
        t.flush()
        return False

    wait_until(what, delivered, seconds, 1)


def killed_waiting_for_lock(t):
    vorn = t.spool / "vorn.mbx"
    # Another program holds a write lock on the whole mailbox; the
    # delivery waits for it in fcntl and is killed there with SIGKILL
    # (an operator's kill, the OOM killer). The transport defers the
    # message, never bounces or freezes it; once the lock is gone the
    # queue run delivers it, once.
    clear(t)
    first = message(60, "vorn@" + DOMAIN)
    t.sendmail(first, "vorn@" + DOMAIN)
    settle(t, "the first delivery", (vorn, 1))
    before = vorn.read_bytes()
    since = len(t.log())
    m = message(61, "vorn@" + DOMAIN)
    holder = LockHolder(vorn)
    try:
        t.sendmail(m, "vorn@" + DOMAIN)
        waiting = []

        def gulpit_waits():
            waiting[:] = [p for p in gulpits_for(vorn)
                          if waiting_in(p, "fcntl", 1, {fcntl.F_SETLKW, F_OFD_SETLKW})]
            return waiting

        wait_until("gulpit to wait for the lock on vorn.mbx", gulpit_waits, 30, 0.05)
        os.kill(waiting[0], signal.SIGKILL)
        wait_until("the transport to log the killed delivery",
                   lambda: t.deferred_line(vorn, since) or t.bounced(since), 30)
        expect(not t.bounced(since), "bounced: %s" % t.bounced(since))
        line = t.deferred_line(vorn, since)
        expect(t.killed in line,
               "the deferral does not show the kill (%s): %s" % (t.killed, line))
        expect("frozen" not in t.log()[since:], "frozen: %s" % t.log()[since:])
        expect(vorn.read_bytes() == before, "the killed delivery changed vorn.mbx")
    finally:
        holder.release()
    run_queue_until(t, "the deferred message delivered", vorn, 2)
    expect_mailbox(vorn, [first, m])
    expect(not t.bounced(since), "bounced: %s" % t.bounced(since))


def signal_after_commit(t):
    vorn = t.spool / "vorn.mbx"
    # Postfix's command runs gulpit under timeout 900. A delivery that
    # timeout's signal meets after gulpit's commit ends with status 0;
    # the run must then count as delivered. A stand-in runs the real
    # gulpit to its end, then waits for the signal; timeout is made to
    # send it with its own timer's signal, SIGALRM, at that moment.
    clear(t)
    m = message(40, "vorn@" + DOMAIN)
    marker = t.pkg.use_standin("after-commit")
    try:
        since = len(t.log())
        t.sendmail(m, "vorn@" + DOMAIN)
        wait_until("the stand-in to report gulpit's commit", marker.exists, 30, 0.05)
        pid, status = map(int, marker.read_text().split())
        expect(status == 0, "the real gulpit under the stand-in exited %d" % status)
        expect(mailbox_count(vorn) == 1, "the message is not in vorn.mbx at the commit")
        timeout_pid = parent_of(pid)
        comm = pathlib.Path("/proc/%d/comm" % timeout_pid).read_text().strip()
        expect(comm == "timeout", "gulpit's parent is %s, not timeout" % comm)
        os.kill(timeout_pid, signal.SIGALRM)
        wait_until("Postfix to log the delivery's end",
                   lambda: re.search(r"to=<vorn@waffle\.example>.*status=(sent|deferred)",
                                     t.log()[since:]), 30)
        expect(not t.deferred_line(vorn, since),
               "deferred, so it would be sent again: %s" % t.deferred_line(vorn, since))
    finally:
        t.pkg.use_gulpit()
    t.flush()
    settle(t, "the queue to empty", (vorn, 1))
    expect_mailbox(vorn, [m])


def timeout_deferred(t):
    vorn = t.spool / "vorn.mbx"
    # A run that outlives the pipe's timeout (shortened for this check):
    # Exim kills it, and timeout_defer makes that a deferral, retried
    # once the cause is gone, not a bounce. The stand-in waits without
    # delivering, as gulpit waits for a lock another program keeps.
    clear(t)
    m = message(41, "vorn@" + DOMAIN)
    marker = t.pkg.use_standin("hang")
    try:
        since = len(t.log())
        t.sendmail(m, "vorn@" + DOMAIN)
        wait_until("the stand-in to start", marker.exists, 30, 0.05)
        wait_until("Exim to time the run out",
                   lambda: t.deferred_line(vorn, since) or t.bounced(since),
                   EXIM_PIPE_TIMEOUT + 30)
        expect(not t.bounced(since), "bounced: %s" % t.bounced(since))
        expect("timed out" in t.deferred_line(vorn, since),
               "deferred, but not for the timeout: %s" % t.deferred_line(vorn, since))
        expect(not vorn.exists(), "vorn.mbx was written")
    finally:
        t.pkg.use_gulpit()
    run_queue_until(t, "the deferred message delivered", vorn, 1)
    expect_mailbox(vorn, [m])
    expect(not t.bounced(since), "bounced: %s" % t.bounced(since))


def parent_of(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("PPid:"):
            return int(line.split()[1])
    raise AssertionError("no parent of pid %d" % pid)


