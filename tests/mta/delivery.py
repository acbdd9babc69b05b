"""Checks of mail through a transport: byte for byte by sendmail and SMTP,
several users, names and +extensions, 200 at once, a full disk, refused
paths, the host's own mail; the transports' own set-up (no resolver
query, the settle unit first)."""

import concurrent.futures
import os
import pathlib
import pwd
import re
import shutil
import time

from held import wait_until
from common import (DOMAIN, EXIM_USERS, MAIL_SPOOL, SENDER, clear, expect, expect_mailbox,
                    message, names_holding, run, say, settle, timings)


def sendmail_exact(t):
    vorn = t.spool / "vorn.mbx"
    clear(t)
    msgs = [message(1, "vorn@" + DOMAIN), message(2, "vorn@" + DOMAIN, lines=0)]
    for m in msgs:
        t.sendmail(m, "vorn@" + DOMAIN)
    settle(t, "2 deliveries to vorn", (vorn, 2))
    expect_mailbox(vorn, msgs)
    st = vorn.stat()
    expect(pwd.getpwuid(st.st_uid).pw_name == "bbs" and st.st_mode & 0o777 == 0o600,
           "vorn.mbx is owned by uid %d, mode %o; bbs and 0600 expected"
           % (st.st_uid, st.st_mode & 0o777))


def smtp_exact(t):
    vorn = t.spool / "vorn.mbx"
    clear(t)
    msgs = [message(3, "vorn@" + DOMAIN), message(4, "vorn@" + DOMAIN)]
    for m in msgs:
        r = t.smtp(m, "vorn@" + DOMAIN)
        expect(r.returncode == 0, "swaks: status %d\n%s" % (r.returncode, r.stdout))
    settle(t, "2 deliveries to vorn", (vorn, 2))
    expect_mailbox(vorn, msgs)


def ctrl_z_ends(t):
    vorn = t.spool / "vorn.mbx"
    # A Ctrl-Z inside a message sent over SMTP ends it, as DOS text
    # ends there: the message up to it is delivered (status 0, not
    # deferred), the rest is read and dropped.
    clear(t)
    kept = message(14, "vorn@" + DOMAIN)
    r = t.smtp(kept + b"\x1a and what follows the Ctrl-Z\n", "vorn@" + DOMAIN)
    expect(r.returncode == 0, "swaks: status %d\n%s" % (r.returncode, r.stdout))
    settle(t, "the delivery to vorn", (vorn, 1))
    expect_mailbox(vorn, [kept])
    expect(not t.deferred_line(vorn) and not t.bounced(), "not delivered at once")


def two_users(t):
    vorn = t.spool / "vorn.mbx"
    sysop = t.spool / "sysop.mbx"
    clear(t)
    m = message(5, "vorn@%s, sysop@%s" % (DOMAIN, DOMAIN))
    t.sendmail(m, "vorn@" + DOMAIN, "sysop@" + DOMAIN)
    m2 = message(6, "vorn@%s, sysop@%s" % (DOMAIN, DOMAIN))
    r = t.smtp(m2, "vorn@" + DOMAIN, "sysop@" + DOMAIN)
    expect(r.returncode == 0, "swaks: status %d\n%s" % (r.returncode, r.stdout))
    settle(t, "both messages in both mailboxes", (vorn, 2), (sysop, 2))
    expect_mailbox(vorn, [m, m2])
    expect_mailbox(sysop, [m, m2])


def case_and_extension(t):
    vorn = t.spool / "vorn.mbx"
    sysop = t.spool / "sysop.mbx"
    clear(t)
    m = message(7, "Vorn+news@" + DOMAIN)
    t.sendmail(m, "Vorn+news@" + DOMAIN)
    m2 = message(8, "SYSOP@" + DOMAIN)
    r = t.smtp(m2, "SYSOP@" + DOMAIN)
    expect(r.returncode == 0, "swaks: status %d\n%s" % (r.returncode, r.stdout))
    settle(t, "deliveries to vorn and sysop", (vorn, 1), (sysop, 1))
    expect_mailbox(vorn, [m])
    expect_mailbox(sysop, [m2])
    names = sorted(f.name for f in t.spool.iterdir())
    expect(names == ["sysop.mbx", "vorn.mbx"], "spool holds %s" % names)


# --- Exim's ${local_part_data} is the key it looked up ---
def list_case_ignored(t):
    """The lower-cased local part, also where the list writes the name in
    capitals (docs/operators.md says so); Exim only."""
    vorn = t.spool / "vorn.mbx"
    clear(t)
    saved = EXIM_USERS.read_text()
    EXIM_USERS.write_text(saved.replace("vorn", "Vorn"))
    try:
        m = message(81, "VORN@" + DOMAIN)
        t.sendmail(m, "VORN@" + DOMAIN)
        settle(t, "the delivery to vorn", (vorn, 1))
        expect_mailbox(vorn, [m])
        names = sorted(f.name for f in t.spool.iterdir())
        expect(names == ["vorn.mbx"], "spool holds %s" % names)
    finally:
        EXIM_USERS.write_text(saved)


def concurrent_200(t):
    vorn = t.spool / "vorn.mbx"
    clear(t)
    msgs = [message(100 + i, "vorn@" + DOMAIN, lines=200) for i in range(200)]
    # From the first submission to the last delivery, polled often
    # enough for a time below a second; printed at the end, not judged.
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        list(pool.map(lambda m: t.sendmail(m, "vorn@" + DOMAIN), msgs))
    settle(t, "200 deliveries to vorn", (vorn, 200), seconds=120, interval=0.01)
    timings[t.name] = time.monotonic() - started
    expect_mailbox(vorn, msgs)


def full_disk_deferred(t):
    vorn = t.spool / "vorn.mbx"
    sysop = t.spool / "sysop.mbx"
    clear(t)
    run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "mta-test", str(t.spool)])
    try:
        shutil.chown(t.spool, "bbs", "bbs")
        first = message(9, "vorn@" + DOMAIN)
        t.sendmail(first, "vorn@" + DOMAIN)
        settle(t, "the first delivery onto the tmpfs", (vorn, 1))
        before = vorn.read_bytes()
        fd = os.open(t.spool / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(1024):
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        # Larger than the free end of the mailbox's last page, which a full
        # tmpfs would still take.
        second = message(10, "vorn@" + DOMAIN, lines=100)
        t.sendmail(second, "vorn@" + DOMAIN)
        wait_until("the delivery to be deferred in the log",
                   lambda: t.deferred_line(vorn), 30)
        expect(vorn.read_bytes() == before,
               "after the failed delivery vorn.mbx is %d bytes, was %d"
               % (vorn.stat().st_size, len(before)))
        expect(not t.queue_empty(), "the deferred message is not in the queue")
        # A new mailbox: the check that it takes mail creates it, so the
        # failed delivery leaves it empty.
        third = message(13, "sysop@" + DOMAIN, lines=100)
        t.sendmail(third, "sysop@" + DOMAIN)
        wait_until("the delivery to sysop to be deferred in the log",
                   lambda: t.deferred_line(sysop), 30)
        st = sysop.stat()
        expect(st.st_size == 0 and st.st_mode & 0o777 == 0o600,
               "after the failed delivery the new sysop.mbx is %d bytes, mode %o"
               % (st.st_size, st.st_mode & 0o777))
        expect(not t.bounced(), "bounced: %s" % t.bounced())
        run(["mount", "-o", "remount,size=1m", str(t.spool)])
        t.flush()
        settle(t, "the deferred messages delivered", (vorn, 2), (sysop, 1))
        expect_mailbox(vorn, [first, second])
        expect_mailbox(sysop, [third])
        expect(not t.bounced(), "bounced: %s" % t.bounced())
    finally:
        run(["umount", str(t.spool)], check=False)
        # Wait for the unmount so that later checks use the real directory.
        wait_until("the tmpfs to be unmounted",
                   lambda: run(["mountpoint", "-q", str(t.spool)],
                               check=False).returncode != 0, 10)


def explanation_logged(t):
    vorn = t.spool / "vorn.mbx"
    want = "gulpit: can not write to %s: No space left on device" % vorn
    expect(want in t.log(), "the log lacks %r; its deferral line: %r"
           % (want, t.deferred_line(vorn)))


def paths_refused(t):
    clear(t)
    evil = "mta-evil-%d" % os.getpid()
    bad = ['"../../../tmp/%s"@%s' % (evil, DOMAIN), '"a/%s"@%s' % (evil, DOMAIN),
           '"..%s"@%s' % (evil, DOMAIN), 'vorn/../%s@%s' % (evil, DOMAIN)]
    for b in bad:
        r = t.smtp(message(11, b), b)
        expect(re.search(r"^<\*\* +5\d\d", r.stdout, re.M) and r.returncode != 0,
               "RCPT TO:<%s> not refused:\n%s" % (b, r.stdout))
        t.sendmail(message(12, b), b)
    # Files first: a transport that lets the name through has written
    # them by the time the queue is empty, or never empties it.
    try:
        wait_until("the queue to empty", t.queue_empty, 30)
    except AssertionError:
        pass
    strays = sorted(p for p in names_holding(evil, ("/tmp", "/var", "/etc", "/root"))
                    if t.spool not in pathlib.Path(p).parents)
    for p in strays:
        pathlib.Path(p).unlink(missing_ok=True)
    expect(not strays, "files outside the spool (removed): %s" % strays)
    extra = [f.name for f in t.spool.iterdir() if f.name != "sysop.mbx"]
    expect(not extra, "the spool holds %s" % extra)
    wait_until("the sendmail submissions to bounce",
               lambda: t.refused_settled(evil) and t.queue_empty(), 30)


def local_mail(t):
    # The host's own mail goes on as before the board was added: root's
    # (Debian's Exim puts it into /var/mail/mail while /etc/aliases
    # has no root line, Postfix into /var/mail/root) and that of bbs,
    # where cron mails the output of the nightly job.
    since = len(t.log())
    sent = {who: message(20 + i, who, subject="local mail for " + who)
            for i, who in enumerate(("root", "bbs"))}
    for who, m in sent.items():
        t.sendmail(m, who)
    wait_until("the local mail to leave the queue", t.queue_empty, 30)
    for who, m in sent.items():
        mid = re.search(rb"(?m)^Message-ID: .*$", m).group(0)
        found = {p.name: p.read_bytes().count(mid) for p in MAIL_SPOOL.iterdir()
                 if p.is_file()}
        found = {k: v for k, v in found.items() if v}
        where = ["bbs"] if who == "bbs" else ["root", "mail"]
        expect(len(found) == 1 and list(found.values()) == [1] and
               list(found)[0] in where,
               "mail to %s: in /var/mail %s, expected once in one of %s"
               % (who, found, where))
    bad = [l for l in t.log()[since:].splitlines()
           if re.search(r"Unrouteable|frozen|status=bounced|\*\* ", l)]
    expect(not bad, "the log shows: %s" % bad[:3])


def no_resolver_query(t):
    vorn = t.spool / "vorn.mbx"
    # Unless primary_hostname is set, every Exim process asks the
    # resolver for the host's own name (an AAAA query where /etc/hosts
    # names the host for IPv4 only), and a query the resolver loses
    # costs the delivery 5 s. This machine's resolver answers at once,
    # so the times do not show it; a traced delivery does.
    if not shutil.which("strace"):
        say("     (strace not installed: the delivery's queries are not traced)")
        return
    clear(t)
    m = message(50, "vorn@" + DOMAIN)
    trace = t.tmp / "exim-delivery.strace"
    run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=connect,sendto,sendmmsg",
         "/usr/sbin/exim4", "-odf", "-oi", "-f", SENDER, "--", "vorn@" + DOMAIN],
        input=m.decode(), stdin=None)
    settle(t, "the traced delivery", (vorn, 1))
    expect_mailbox(vorn, [m])
    queries = [l for l in trace.read_text().splitlines() if "htons(53)" in l]
    expect(not queries, "the delivery asked the resolver: %s" % queries[:2])


def settle_unit_first(t):
    # The boot-time settle unit is ordered before the unit in which the
    # installed package runs the transport's daemon.
    unit = (t.pkg.examples / "systemd/gulpit-settle.service").read_text()
    before = " ".join(re.findall(r"(?m)^Before=(.*)$", unit)).split()
    expect(t.daemon_unit in before, "gulpit-settle.service is ordered before %s, not %s"
           % (before, t.daemon_unit))
    path, starts = t.daemon_unit_file
    text = pathlib.Path(path).read_text()
    expect(re.search(starts, text), "%s does not start the daemon (%s)" % (path, starts))
