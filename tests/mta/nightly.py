"""The nightly seqfix job from the package's examples, run as the spool's
owner (bbs, not root) on a spool with a few users, one of them failing:
the script itself, the command of its cron.d file, and its systemd units.

Called by tests/mta/run.py, which builds and unpacks the package and makes
the user bbs; `tests/mta/run.py nightly` runs these checks alone.
"""

import re
import shlex
import shutil
import subprocess

from held import kill_mid_message

INSTALLED_NIGHTLY = "/usr/local/bin/seqfix-nightly"
INSTALLED_SPOOL = "/var/spool/waffle"
INSTALLED_GULPIT = "/usr/bin/gulpit"

# The spool: name -> content. vorn has three mail files, mary.ann and
# "john doe" and "-dash" one each; "memo." ends in a bare dot and makes no
# user; carol's renumbering fails on a directory at carol.1.
SPOOL = {
    "vorn.12": "third", "vorn.3": "first", "vorn.7": "second",
    "vorn.mbx": "mailbox", "vorn.txt": "text",
    "sysop.2": "only",
    "mary.ann.5": "dotted", "john doe.4": "spaced", "-dash.3": "dashed",
    "memo.": "not mail",
    "carol.2": "c1", "carol.5": "c2",
}
AFTER = {
    "vorn.1": "first", "vorn.2": "second", "vorn.3": "third",
    "vorn.mbx": "mailbox", "vorn.txt": "text",
    "sysop.1": "only",
    "mary.ann.1": "dotted", "john doe.1": "spaced", "-dash.1": "dashed",
    "memo.": "not mail",
    "carol.2": "c1", "carol.5": "c2",
}


def as_bbs(pkg, argv, **kw):
    """argv as user bbs, with the package's programs first on PATH."""
    env = "PATH=%s:/usr/bin:/bin" % pkg.bin
    return subprocess.run(["runuser", "-u", "bbs", "--", "env", "-i", env, "LC_ALL=C"] + argv,
                          capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, **kw)


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


def make_spool(spool):
    shutil.rmtree(spool, ignore_errors=True)
    spool.mkdir()
    for name, text in SPOOL.items():
        (spool / name).write_text(text)
    (spool / "carol.1").mkdir()
    for p in [spool] + list(spool.iterdir()):
        shutil.chown(p, "bbs", "bbs")
    spool.chmod(0o700)


def contents(spool):
    return {p.name: p.read_text() for p in spool.iterdir() if p.is_file()}


def expected_lines(spool):
    return ["seqfix-nightly: -dash: 1 mail file in order",
            "seqfix-nightly: carol: FAILED (status 255): seqfix: file %s/carol.1 already exists"
            % spool,
            "seqfix-nightly: john doe: 1 mail file in order",
            "seqfix-nightly: mary.ann: 1 mail file in order",
            "seqfix-nightly: sysop: 1 mail file in order",
            "seqfix-nightly: vorn: 3 mail files in order"]


def cron_command(pkg, spool):
    """The command of the cron.d file's one job, with the script's and the
    spool's paths replaced; the job runs as bbs."""
    jobs = [l for l in (pkg.examples / "cron.d/seqfix-nightly").read_text().splitlines()
            if l.strip() and not l.startswith("#") and not re.match(r"^[A-Z_]+=", l)]
    expect(len(jobs) == 1, "the cron.d file has %d jobs: %s" % (len(jobs), jobs))
    fields = jobs[0].split(None, 6)
    expect(len(fields) == 7 and fields[5] == "bbs",
           "the cron.d job does not run as bbs: %r" % jobs[0])
    expect("%" not in fields[6], "a %% in a crontab command is a line end: %r" % jobs[0])
    return fields[6].replace(INSTALLED_NIGHTLY, str(pkg.examples / "seqfix-nightly")).replace(
        INSTALLED_SPOOL, str(spool))


def unit_command(pkg, spool):
    """The settle unit's ExecStart as an argument list, with the spool's
    and gulpit's paths replaced ("$$" is a unit's "$")."""
    lines = re.findall(r"(?m)^ExecStart=(.*)$",
                       (pkg.examples / "systemd/gulpit-settle.service").read_text())
    expect(len(lines) == 1, "gulpit-settle.service has %d ExecStart lines" % len(lines))
    line = lines[0].replace("$$", "$").replace(INSTALLED_GULPIT, str(pkg.gulpit))
    return [a.replace(INSTALLED_SPOOL, str(spool)) for a in shlex.split(line)]


def checks(pkg, tmp, check):
    spool = tmp / "nightly-spool"
    script = str(pkg.examples / "seqfix-nightly")

    def one_user_failing():
        make_spool(spool)
        r = as_bbs(pkg, [script, str(spool)])
        expect(r.returncode == 1, "status %d, 1 expected\n%s%s"
               % (r.returncode, r.stdout, r.stderr))
        expect(r.stdout.splitlines() == expected_lines(spool) and not r.stderr,
               "printed:\n%s%s" % (r.stdout, r.stderr))
        expect(contents(spool) == AFTER, "the spool holds %s" % sorted(contents(spool)))
        # Once the cause is gone, the next night's run is clean.
        (spool / "carol.1").rmdir()
        r = as_bbs(pkg, [script, str(spool)])
        expect(r.returncode == 0 and r.stdout.splitlines()[1] ==
               "seqfix-nightly: carol: 2 mail files in order",
               "second run: status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))

    def cron_job():
        # cron mails what a job prints: nothing on a good night, every line
        # when a user failed. The job runs as bbs, with no log file that
        # only root could create.
        make_spool(spool)
        command = cron_command(pkg, spool)
        r = as_bbs(pkg, ["/bin/sh", "-c", command])
        expect(r.stdout.splitlines() == expected_lines(spool) and not r.stderr,
               "with carol failing the job printed:\n%s%s" % (r.stdout, r.stderr))
        (spool / "carol.1").rmdir()
        r = as_bbs(pkg, ["/bin/sh", "-c", command])
        expect(r.returncode == 0 and r.stdout == "" and r.stderr == "",
               "on a good night the job printed (status %d):\n%s%s"
               % (r.returncode, r.stdout, r.stderr))

    def refusals():
        # No spool, or one bbs cannot read: status 2 and the reason.
        locked = tmp / "nightly-locked"
        locked.mkdir(mode=0o700, exist_ok=True)
        for argv, status, out in [
                ([], 2, "usage: seqfix-nightly SPOOL\n"),
                ([str(tmp / "no-such-spool")], 2,
                 "seqfix-nightly: can not list %s: No such file or directory\n"
                 % (tmp / "no-such-spool")),
                ([str(locked)], 2,
                 "seqfix-nightly: can not list %s: Permission denied\n" % locked)]:
            r = as_bbs(pkg, [script] + argv)
            expect((r.returncode, r.stdout, r.stderr) == (status, out, ""),
                   "%s: status %d, printed %r %r" % (argv, r.returncode, r.stdout, r.stderr))

    def systemd_units():
        service = (pkg.examples / "systemd/seqfix-nightly.service").read_text()
        expect(re.search(r"(?m)^User=bbs$", service) and
               re.search(r"(?m)^ExecStart=%s %s$" % (re.escape(INSTALLED_NIGHTLY),
                                                     re.escape(INSTALLED_SPOOL)), service),
               "the service does not run %s %s as bbs" % (INSTALLED_NIGHTLY, INSTALLED_SPOOL))
        # The boot-time settle: as bbs, before either transport's daemon
        # starts (what runs it: settle_unit below).
        settle = (pkg.examples / "systemd/gulpit-settle.service").read_text()
        expect(re.search(r"(?m)^User=bbs$", settle) and
               re.search(r"(?m)^Before=postfix@-\.service exim4\.service$", settle),
               "gulpit-settle.service does not run as bbs before the transports' daemons")
        if not shutil.which("systemd-analyze"):
            print("     (systemd-analyze not installed: the units' syntax is not checked)")
            return
        units = tmp / "units"
        units.mkdir(exist_ok=True)
        (units / "seqfix-nightly.service").write_text(
            service.replace(INSTALLED_NIGHTLY, script))
        shutil.copy(pkg.examples / "systemd/seqfix-nightly.timer", units)
        shutil.copy(pkg.examples / "systemd/gulpit-settle.service", units)
        r = subprocess.run(["systemd-analyze", "verify", "--man=no",
                            str(units / "seqfix-nightly.service"),
                            str(units / "seqfix-nightly.timer"),
                            str(units / "gulpit-settle.service")],
                           capture_output=True, text=True, timeout=60)
        expect(r.returncode == 0 and not r.stderr.strip(),
               "systemd-analyze verify: status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))

    def settle_unit():
        # The settle unit's command, as bbs, on the spool: an empty one, then
        # one where deliveries to two mailboxes were killed in the middle and
        # a third mailbox is root's, which bbs cannot settle. The names go
        # to gulpit on standard input, so any number of them fit.
        argv = unit_command(pkg, spool)
        shutil.rmtree(spool, ignore_errors=True)
        spool.mkdir()
        shutil.chown(spool, "bbs", "bbs")
        r = as_bbs(pkg, argv)
        expect((r.returncode, r.stdout, r.stderr) == (0, "", ""),
               "on an empty spool: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))
        boxes = {}
        for name in ("vorn.mbx", "sysop.mbx", "name with spaces.mbx"):
            box = spool / name
            box.write_bytes(b"")
            shutil.chown(box, "bbs", "bbs")
            whole = b"Subject: first\r\n\r\nbody\r\n\r\n\r\n"
            box.write_bytes(whole)
            if name != "sysop.mbx":
                kill_mid_message(pkg.gulpit, box, b"Subject: killed\n\n" + b"x" * 70 * 2000)
                expect(box.read_bytes() != whole, "%s: the killed delivery wrote nothing" % name)
            boxes[box] = whole
        root_box = spool / "root.mbx"
        root_box.write_bytes(b"root's\r\n")
        r = as_bbs(pkg, argv)
        expect(r.returncode == 255 and r.stdout == "gulpit: Can not append to %s\n" % root_box
               and r.stderr == "",
               "with root's mailbox: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))
        for box, whole in boxes.items():
            expect(box.read_bytes() == whole, "%s is not settled" % box.name)
        root_box.unlink()
        r = as_bbs(pkg, argv)
        expect((r.returncode, r.stdout, r.stderr) == (0, "", ""),
               "settled again: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))

    for name, fn in [("the script as the spool's owner, one user failing", one_user_failing),
                     ("the cron.d job prints only when a user failed", cron_job),
                     ("no spool or an unreadable one", refusals),
                     ("the systemd service and timer", systemd_units),
                     ("the settle unit's command settles every mailbox of the spool",
                      settle_unit)]:
        check("nightly: " + name, fn)
