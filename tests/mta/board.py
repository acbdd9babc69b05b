"""Checks of a board that runs as another user: the spool's and the
mailboxes' group and mode, and a reader that may not write."""

import grp
import os
import pwd
import re
import shutil
import subprocess

from held import has_record, kill_mid_message
from common import (BOARD_GROUP, DOMAIN, INSTALLED_SPOOL, clear, expect, expect_mailbox, message,
                    run, settle)
from transports import board_mailbox_commands


def kept_mode_and_group(t):
    vorn = t.spool / "vorn.mbx"
    sysop = t.spool / "sysop.mbx"
    # The board runs as another user of group BOARD_GROUP: the spool and
    # the mailboxes get that group with the commands docs/operators.md
    # gives (an existing mailbox with chgrp and chmod, a new one with
    # install behind a test that leaves an existing one alone), and
    # gulpit keeps the mailbox's owner, group and mode.
    clear(t)
    bbs = pwd.getpwnam("bbs")
    board = grp.getgrnam(BOARD_GROUP).gr_gid
    first = message(29, "vorn@" + DOMAIN)
    t.sendmail(first, "vorn@" + DOMAIN)
    settle(t, "the delivery to vorn", (vorn, 1))
    before = vorn.read_bytes()

    def board_commands():
        for line in board_mailbox_commands():
            line = re.sub(r"\bboard\b", BOARD_GROUP, line.replace(INSTALLED_SPOOL,
                                                                str(t.spool)))
            run(["sh", "-c", line.replace("/carol.mbx", "/sysop.mbx")])

    def expect_board_mode(box):
        st = box.stat()
        expect((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (bbs.pw_uid, board, 0o640),
               "%s is uid %d gid %d mode %o; uid %d gid %d mode 640 expected"
               % (box.name, st.st_uid, st.st_gid, st.st_mode & 0o7777, bbs.pw_uid, board))

    os.chown(t.spool, bbs.pw_uid, board)
    t.spool.chmod(0o750)
    try:
        board_commands()
        expect(vorn.read_bytes() == before, "the commands changed vorn.mbx's bytes")
        expect_board_mode(vorn)
        expect(sysop.read_bytes() == b"", "the new sysop.mbx is not empty")
        msgs = [message(30, "sysop@" + DOMAIN), message(31, "sysop@" + DOMAIN)]
        for m in msgs:
            t.sendmail(m, "sysop@" + DOMAIN)
        settle(t, "2 deliveries to sysop", (sysop, 2))
        expect_mailbox(sysop, msgs)
        expect_board_mode(sysop)
        # Run again, the commands leave both mailboxes as they are.
        board_commands()
        expect_mailbox(sysop, msgs)
        expect(vorn.read_bytes() == before, "the commands changed vorn.mbx's bytes")
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=%d" % board,
                            "--clear-groups", "cat", "--", str(sysop)],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        expect(r.returncode == 0 and r.stdout == sysop.read_bytes(),
               "a user of group %s cannot read sysop.mbx: %s" % (BOARD_GROUP, r.stderr))
    finally:
        shutil.chown(t.spool, "bbs", "bbs")
        t.spool.chmod(0o700)


def board_reader(t):
    sysop = t.spool / "sysop.mbx"
    # The board reads as another user, of group BOARD_GROUP, who may
    # read the mailbox (0640) but not write it. A delivery killed in the
    # middle left a part and its undo record: examples/read-mailbox
    # cannot settle as that user and reads with gulpit --read, which
    # leaves the part out; the mailbox stays as it is. The spool's owner
    # settles, reads the same, and the part is gone.
    clear(t)
    bbs = pwd.getpwnam("bbs")
    board = grp.getgrnam(BOARD_GROUP).gr_gid
    os.chown(t.spool, bbs.pw_uid, board)
    t.spool.chmod(0o750)
    try:
        sysop.write_bytes(b"")
        os.chown(sysop, bbs.pw_uid, board)
        sysop.chmod(0o640)
        msgs = [message(70, "sysop@" + DOMAIN), message(71, "sysop@" + DOMAIN)]
        for m in msgs:
            t.sendmail(m, "sysop@" + DOMAIN)
        settle(t, "2 deliveries to sysop", (sysop, 2))
        whole = sysop.read_bytes()
        kill_mid_message(t.pkg.gulpit, sysop, message(72, "sysop@" + DOMAIN, lines=2000))
        with_part = sysop.read_bytes()
        expect(len(with_part) > len(whole) and has_record(sysop),
               "the killed delivery left no part and record")
        reader = [str(t.pkg.examples / "read-mailbox"), str(sysop)]
        env = dict(os.environ, GULPIT=str(t.pkg.gulpit))
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=%d" % board,
                            "--clear-groups"] + reader, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL, env=env)
        expect((r.returncode, r.stdout, r.stderr) == (0, whole, b""),
               "read-mailbox as a user of group %s: status %d, %d bytes (%d expected), %r"
               % (BOARD_GROUP, r.returncode, len(r.stdout), len(whole), r.stderr))
        expect(sysop.read_bytes() == with_part and has_record(sysop),
               "the reader changed sysop.mbx")
        r = subprocess.run(reader, capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                           env=env, user="bbs", group="bbs", extra_groups=[])
        expect((r.returncode, r.stdout, r.stderr) == (0, whole, b""),
               "read-mailbox as bbs: status %d, %d bytes (%d expected), %r"
               % (r.returncode, len(r.stdout), len(whole), r.stderr))
        expect(sysop.read_bytes() == whole and not has_record(sysop),
               "bbs's reader did not settle sysop.mbx")
    finally:
        shutil.chown(t.spool, "bbs", "bbs")
        t.spool.chmod(0o700)
