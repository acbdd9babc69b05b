#!/usr/bin/python3
"""Postfix and Exim deliver through gulpit, configured from the examples the
Debian package installs; the package's nightly seqfix job runs as the
spool's owner.

Run as root: tests/mta/run.py [nightly] [reasons] [postfix] [exim4] [--docs-only] [--installed]

Builds the release .deb and unpacks it; everything below uses the unpacked
files: gulpit, seqfix and the examples under
/usr/share/doc/waffle-mail-tools/examples/.  With --installed (as the
package's autopkgtest runs it) it builds nothing and uses the installed
package's files in /usr instead.  For each transport in turn:
installs it (and swaks) from Debian when missing, configures it from the
example files with only the spool path, the gulpit path and the host's name
replaced (and, for one check, Exim's pipe timeout shortened), starts it on
127.0.0.1, sends mail through it and checks the mailboxes, the host's own
mail in /var/mail and the log, then stops it and puts back what it changed.
Exim is tried as Debian's split configuration and then as its one-file
template, both extended as docs/operators.md says.  "reasons" makes each
cause of "gulpit: Can not append to" that it can and runs the guide's
command for the system's reason on it.  The two packages conflict, so
each install removes the other.  Every wait is bounded in time and in the
number of polls; a process is held at a step by a stand-in that waits for a
signal, never by a sleep.  The times of 200 deliveries through each
transport are printed at the end.

The parts live beside this file: transports.py (Postfix, Exim),
package.py (the package under test and the stand-in), the checks in
delivery.py, board.py, interrupted.py, reasons.py and nightly.py, and
common.py, which they share; checks() below lists each transport's checks.
"""

import grp
import os
import pathlib
import pwd
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import docs_match  # noqa: E402
import nightly  # noqa: E402
from common import (BOARD_GROUP, EXIM_ONE_FILE_MACROS, EXIM_SPLIT_MACROS, MAILNAME,  # noqa: E402
                    MAIL_SPOOL, ROOT, check, expect, failed, passed, run, say,
                    timings)
from transports import (EXIM_TEMPLATE_ROUTER_SED, EXIM_TEMPLATE_TRANSPORT_SED, Exim,  # noqa: E402
                        EximOneFile, Postfix, board_mailbox_commands,
                        exim_macros_command)
from delivery import (case_and_extension, concurrent_200, ctrl_z_ends,  # noqa: E402
                      explanation_logged, full_disk_deferred, list_case_ignored, local_mail,
                      no_resolver_query, paths_refused, sendmail_exact,
                      settle_unit_first, smtp_exact, two_users)
from board import board_reader, kept_mode_and_group  # noqa: E402
from interrupted import (killed_waiting_for_lock, signal_after_commit,  # noqa: E402
                         timeout_deferred)
from reasons import append_reasons  # noqa: E402
from package import Package  # noqa: E402


def checks(t):
    own = {"postfix": [("signal after gulpit's commit: delivered once", signal_after_commit)],
           "exim4": [("a run past the pipe's timeout deferred, then delivered once",
                      timeout_deferred),
                     ("a delivery asks the resolver nothing", no_resolver_query),
                     ("the list's Vorn is mailbox vorn.mbx", list_case_ignored)]}.get(t.name, [])
    own.append(("the settle unit comes before the daemon's unit", settle_unit_first))
    for name, fn in [("sendmail byte-exact", sendmail_exact),
                     ("SMTP byte-exact", smtp_exact),
                     ("a Ctrl-Z in an SMTP message ends it", ctrl_z_ends),
                     ("one message to two users", two_users),
                     ("case and +extension", case_and_extension),
                     ("200 concurrent deliveries", concurrent_200),
                     ("full disk deferred then delivered once", full_disk_deferred),
                     ("explanation line in the log", explanation_logged),
                     ("/ and .. recipients refused", paths_refused),
                     ("local system mail still delivered", local_mail),
                     ("a mailbox made beforehand keeps its owner, group and mode",
                      kept_mode_and_group),
                     ("a delivery killed waiting for the lock: deferred, then delivered once",
                      killed_waiting_for_lock),
                     ("a board reader that may not write reads without a killed part",
                      board_reader)] + own:
        if getattr(t, "only", None) is None or name in t.only:
            check("%s: %s" % (t.name, name), lambda: fn(t))


def exercise(cls, tmp, pkg):
    t = cls(tmp, pkg)
    say("== %s" % t.name)
    try:
        t.install()
    except Exception as e:
        failed.append(t.name + ": install")
        say("FAIL %s: install: %s" % (t.name, e))
        return
    t.spool.mkdir()
    shutil.chown(t.spool, "bbs", "bbs")
    t.spool.chmod(0o700)
    # The host's mailboxes as they were: the checks send the host's own
    # users mail, and a transport may make an empty mailbox on the way.
    mail_before = {p: p.stat().st_size for p in MAIL_SPOOL.iterdir() if p.is_file()}
    try:
        t.configure()
        t.start()
        checks(t)
    except Exception as e:
        failed.append(t.name + ": setup")
        say("FAIL %s: setup: %s" % (t.name, e))
    finally:
        try:
            t.stop()
        finally:
            if failed:
                say("-- %s log (last 30 lines)" % t.name)
                say("\n".join(t.log().splitlines()[-30:]))
            t.restore()
            for p in MAIL_SPOOL.iterdir():
                if p not in mail_before:
                    p.unlink()
                elif p.stat().st_size > mail_before[p]:
                    os.truncate(p, mail_before[p])
            if run(["mountpoint", "-q", str(t.spool)], check=False).returncode == 0:
                run(["umount", str(t.spool)], check=False)
            shutil.rmtree(t.spool, ignore_errors=True)


def main():
    args = sys.argv[1:]
    started = time.monotonic()
    def docs():
        docs_match.check(ROOT)
        guide = (ROOT / "docs" / "operators.md").read_text()
        for sed in (EXIM_TEMPLATE_ROUTER_SED, EXIM_TEMPLATE_TRANSPORT_SED):
            expect("-e '%s'" % sed in guide, "docs/operators.md lacks sed -e '%s'" % sed)
        # The log lines of a killed delivery, as "Reading the log" shows them.
        for cls in (Postfix, Exim):
            expect(cls.killed in guide, "docs/operators.md does not show %s's %r"
                   % (cls.name, cls.killed))
        # The commands for the board's mailboxes and Exim's settings are
        # the ones the checks run: there is one of each.
        board_mailbox_commands()
        for macros in (EXIM_SPLIT_MACROS, EXIM_ONE_FILE_MACROS):
            exim_macros_command(macros)

    check("docs: the examples the docs and the manual pages name exist", docs)
    if "--docs-only" in args:
        return finish(started)
    wanted = [a for a in args if not a.startswith("-")] or ["nightly", "reasons", "postfix",
                                                             "exim4"]
    expect(os.geteuid() == 0, "tests/mta/run.py must run as root")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="mta-test."))
    tmp.chmod(0o755)  # bbs reaches the spool and gulpit through it
    created_user = created_group = False
    moved_home = None
    saved_mailname = None
    try:
        try:
            home = pwd.getpwnam("bbs").pw_dir
            # A user left by an earlier run that could not remove it (a
            # process of bbs's still running then) has a home that is gone:
            # the transports would defer its local mail. The spool is its
            # home for this run, and the old one is put back after.
            if not os.path.isdir(home):
                run(["usermod", "--home", str(tmp / "spool"), "bbs"])
                moved_home = home
        except KeyError:
            # As docs/operators.md makes it: the spool is its home.
            run(["useradd", "--system", "--user-group", "--no-create-home",
                 "--home-dir", str(tmp / "spool"), "--shell", "/usr/sbin/nologin", "bbs"])
            created_user = True
        try:
            grp.getgrnam(BOARD_GROUP)
        except KeyError:
            run(["groupadd", "--system", BOARD_GROUP])
            created_group = True
        saved_mailname = MAILNAME.read_bytes() if MAILNAME.exists() else None
        pkg = Package(tmp, use_installed="--installed" in args)
        if "nightly" in wanted:
            nightly.checks(pkg, tmp, check)
        if "reasons" in wanted:
            append_reasons(pkg, tmp)
        for cls in (Postfix, Exim, EximOneFile):
            if cls.name.split()[0] in wanted:
                exercise(cls, tmp, pkg)
    finally:
        # A transport's package may have written its own mail name.
        if saved_mailname is not None:
            MAILNAME.write_bytes(saved_mailname)
        if created_user:
            run(["userdel", "bbs"], check=False)
        elif moved_home is not None:
            run(["usermod", "--home", moved_home, "bbs"], check=False)
        if created_group:
            run(["groupdel", BOARD_GROUP], check=False)
        if failed:
            say("logs kept in %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if timings:
        say("200 deliveries, 20 senders at once: " + ", ".join(
            "%s %.2f s" % (k, v) for k, v in timings.items()) +
            ("; exim4 / postfix = %.2f" % (timings["exim4"] / timings["postfix"])
             if {"exim4", "postfix"} <= timings.keys() else ""))
    return finish(started)


def finish(started):
    say("mta: %d passed, %d failed (%.0fs)%s" % (
        len(passed), len(failed), time.monotonic() - started,
        "".join("\n  failed: " + f for f in failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
