#!/usr/bin/env python3
"""Measures gulpit and seqfix side by side with the tools users would pick
instead, and writes a Markdown report and a chart.

Every figure is a median over several runs; every comparison is the median
of the ratios of runs alternated A B A B in this one invocation. Absolute
times are printed for reference only.

Called by bench/run, which builds the programs and installs the peers.
"""
import argparse
import collections
import contextlib
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20


# What one run of a program cost: wall-clock seconds, CPU seconds (user and
# system, which wait4 reports for the child alone), peak RSS in KiB, minor
# page faults.
Usage = collections.namedtuple("Usage", "seconds cpu rss faults")


def spawn(argv, stdin=None, stdout=None, append=True, env=None, cwd=None):
    """Runs argv to its end; returns (seconds, peak RSS in KiB). The RSS is
    meaningful only when argv runs under bench/peak (see peak_of)."""
    u = run(argv, stdin=stdin, stdout=stdout, append=append, env=env, cwd=cwd)
    return u.seconds, u.rss


def run(argv, stdin=None, stdout=None, append=True, env=None, cwd=None):
    """Runs argv to its end; returns its Usage."""
    fds = []
    actions = []
    if stdin is not None:
        fd = os.open(stdin, os.O_RDONLY)
        fds.append(fd)
        actions.append((os.POSIX_SPAWN_DUP2, fd, 0))
    out = os.open(stdout or os.devnull,
                  os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC), 0o600)
    fds.append(out)
    actions.append((os.POSIX_SPAWN_DUP2, out, 1))
    old_cwd = os.getcwd()
    if cwd:
        os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                             file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
    finally:
        os.chdir(old_cwd)
        for fd in fds:
            os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(argv)} failed with status {status}")
    return Usage(seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, usage.ru_minflt)


def peak_of(bin_dir, argv, **kw):
    """Peak resident set of argv in KiB, measured by bench/peak."""
    with tempfile.NamedTemporaryFile("r", prefix="peak-") as f:
        spawn([f"{bin_dir}/peak", f.name] + argv, **kw)
        return int(open(f.name).read())


def aged_mailbox(path):
    """A mailbox holding one old message, last read and written an hour ago:
    the usual state, and the one in which procmail does not sleep a second
    to keep its new-mail mark (it does on a fresh mailbox)."""
    with open(path, "wb") as f:
        f.write(b"From: old@localhost\r\nSubject: old\r\n\r\nold mail\r\n\r\n")
    hour_ago = time.time() - 3600
    os.utime(path, (hour_ago, hour_ago))


def aged_mbox(path):
    """The same one old message as aged_mailbox, as an mbox that dovecot-lda
    takes (it refuses a file that does not begin with a "From " line)."""
    with open(path, "wb") as f:
        f.write(b"From old@localhost Thu Jan  1 00:00:00 2026\nFrom: old@localhost\n"
                b"Subject: old\n\nold mail\n\n")
    hour_ago = time.time() - 3600
    os.utime(path, (hour_ago, hour_ago))


# The agents an operator would use instead of gulpit, each delivering into a
# plain mbox file and syncing it before it reports the message taken. Each
# is (Debian package, program, how to run it); bench/run installs the
# packages when missing, except in --quick, which runs those it finds.
PEERS = [
    ("procmail", "procmail", "/usr/bin/procmail"),
    ("maildrop", "maildrop", "/usr/bin/maildrop"),
    ("dovecot-core", "dovecot-lda", "/usr/lib/dovecot/dovecot-lda"),
]

# dovecot-lda on its own, no server: the mailbox named as INBOX, its indexes
# (which it does not sync) in a folder beside it, the log thrown away. The
# default mail_fsync (optimized) syncs the mailbox before it reports.
DOVECOT_CONF = """protocols =
ssl = no
mail_location = mbox:{folder}:INBOX={mailbox}
log_path = /dev/null
base_dir = {folder}/run
"""


class Peer:
    """One peer set up to deliver into `mailbox` (and nothing else), in
    `folder`, which it may fill with its own files. Run by root, dovecot-lda
    runs as nobody (as root it asks an authentication server for the user);
    procmail and maildrop run as the caller, as gulpit does."""

    def __init__(self, name, program, mailbox, folder):
        self.name, self.mailbox, self.folder = name, mailbox, folder
        os.makedirs(folder, exist_ok=True)
        self.ids = None
        if name == "procmail":
            # An empty rc file: every message goes to DEFAULT.
            rc = os.path.join(folder, "procmailrc")
            open(rc, "w").close()
            self.argv = [program, f"DEFAULT={mailbox}", rc]
        elif name == "maildrop":
            # maildrop takes a filter only when no one else may write it.
            rc = os.path.join(folder, "mailfilter")
            with open(rc, "w") as f:
                f.write(f'to "{mailbox}"\n')
            os.chmod(rc, 0o600)
            self.argv = [program, rc]
        else:
            conf = os.path.join(folder, "dovecot.conf")
            with open(conf, "w") as f:
                f.write(DOVECOT_CONF.format(folder=folder, mailbox=mailbox))
            self.argv = [program, "-c", conf]
            if os.geteuid() == 0:
                import pwd
                nobody = pwd.getpwnam("nobody")
                self.ids = (nobody.pw_uid, nobody.pw_gid)

    def fresh(self):
        """The mailbox with one old message, the peer's own files gone."""
        if os.path.exists(self.mailbox + ".lock"):
            os.unlink(self.mailbox + ".lock")
        if self.name == "dovecot-lda":
            aged_mbox(self.mailbox)
            for entry in os.listdir(self.folder):
                if entry.startswith("."):  # its indexes (.imap)
                    shutil.rmtree(os.path.join(self.folder, entry))
            os.makedirs(os.path.join(self.folder, "run"), exist_ok=True)
            if self.ids:
                for path in (self.mailbox, self.folder, os.path.join(self.folder, "run")):
                    os.chown(path, *self.ids)
        else:
            aged_mailbox(self.mailbox)

    @contextlib.contextmanager
    def as_its_user(self):
        """Runs the body with the real and effective ids of the peer's user
        (root kept as the saved one, to return to): a child spawned then is
        that user from its first instruction, at no extra cost."""
        if not self.ids:
            yield
            return
        uid, gid = self.ids
        os.setresgid(gid, gid, 0)
        os.setresuid(uid, uid, 0)
        try:
            yield
        finally:
            os.setresuid(0, 0, 0)
            os.setresgid(0, 0, 0)

    def delivered(self):
        """How many benchmark messages the mailbox holds."""
        with open(self.mailbox, "rb") as f:
            return f.read().count(b"Subject: benchmark")


# The peers whose wait for a taken dot lock is a sleep of whole seconds.
SLEEPING_LOCKERS = {"procmail", "maildrop"}


def present_peers():
    """(name, program) of the peers installed here; and the names missing."""
    found, missing = [], []
    for _, name, program in PEERS:
        if os.access(program, os.X_OK):
            found.append((name, program))
        else:
            missing.append(name)
    return found, missing


def open_to_all(path):
    """A work folder in which a peer run as nobody can take its dot lock
    beside a mailbox, as in /tmp."""
    os.chmod(path, 0o1777)


def alternate(contenders, runs):
    """Runs each contender once per round, in turn, for `runs` rounds.
    A contender is (name, prepare, measure): prepare() sets up its input
    (not timed), measure() returns (seconds, and a second figure: the RSS,
    or the CPU seconds). Returns name -> lists, one for each figure."""
    times = {name: [] for name, _, _ in contenders}
    rss = {name: [] for name, _, _ in contenders}
    for _ in range(runs):
        for name, prepare, measure in contenders:
            prepare()
            t, m = measure()
            times[name].append(t)
            rss[name].append(m)
    return times, rss


def ratio(times, ours, theirs):
    return statistics.median(a / b for a, b in zip(times[ours], times[theirs]))


def alternate_blocks(contenders, rounds, blocks, sync_path):
    """Runs each contender's block in turn, `blocks` times per round, with
    the file system synced before each block, for `rounds` rounds. A
    contender is (name, prepare, block): prepare() sets up its round (not
    timed), block() returns (seconds, CPU seconds). Returns name -> per-round
    wall-clock sums and name -> per-round CPU sums."""
    times = {name: [] for name, _, _ in contenders}
    cpus = {name: [] for name, _, _ in contenders}
    for _ in range(rounds):
        for _, prepare, _ in contenders:
            prepare()
        wall = dict.fromkeys(times, 0.0)
        cpu = dict.fromkeys(times, 0.0)
        for _ in range(blocks):
            for name, _, block in contenders:
                sync_file_system(sync_path)
                t, c = block()
                wall[name] += t
                cpu[name] += c
        for name in times:
            times[name].append(wall[name])
            cpus[name].append(cpu[name])
    return times, cpus


def instruction_counter():
    """How instructions can be counted here, best first: the processor's
    counter through perf, else callgrind's count of the instructions it
    runs (user space only, as with perf's :u); (name, count(argv, stdin))
    or None."""
    if shutil.which("perf"):
        r = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", "true"],
                           capture_output=True, text=True)
        if r.returncode == 0 and re.match(r"\d+,", r.stderr.strip().splitlines()[-1]):
            def perf(argv, stdin):
                with open(stdin or os.devnull, "rb") as f:
                    r = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u"] + argv,
                                       stdin=f, capture_output=True, text=True, check=True)
                return int(r.stderr.strip().splitlines()[-1].split(",")[0])
            return "perf stat -e instructions:u", perf
    if shutil.which("valgrind"):
        def callgrind(argv, stdin):
            with open(stdin or os.devnull, "rb") as f:
                r = subprocess.run(["valgrind", "--tool=callgrind",
                                    "--callgrind-out-file=/dev/null"] + argv,
                                   stdin=f, capture_output=True, text=True, check=True)
            return int(re.search(r"Collected : (\d+)", r.stderr).group(1))
        return "callgrind (perf has no instruction counter here)", callgrind
    return None


def write_message(path, size):
    """A plain-text message of `size` bytes in LF-ended lines of about 70."""
    line = b"The quick brown fox jumps over the lazy dog while the sysop sleeps.\n"
    chunk = line * (MiB // len(line) + 1)
    with open(path, "wb") as f:
        f.write(b"From: bench@localhost\nSubject: benchmark\n\n")
        left = size - f.tell()
        while left > 0:
            piece = chunk[:left]
            f.write(piece)
            left -= len(piece)


# How to read the real-disk table; printed under it.
DISK_NOTES = [
    "How to read it: \"floor with the record's system calls\" is the floor "
    "making the system calls of gulpit's undo record (the bytes before the end read; "
    "before each block the blocks before it synced, from the second on, and a state "
    "set, then the block appended; the record completed before the fsync and removed "
    "after it), without the digests' arithmetic; near 1, the record "
    "itself costs nothing measurable. The tmpfs rows have no disk at all: what they show is gulpit's "
    "own work per delivery (starting a hardened C++ program, arming and disarming "
    "its signal handlers, converting the text) against a minimal C program. On a "
    "disk that same fixed cost is the part of the ratio above the record's.",
]


def short_label(series):
    """A real-disk series' name short enough for the chart's axis."""
    for long, short in (("tmpfs (no disk: the programs' own work)", "tmpfs"),
                        ("root file system", "root"), ("ext4 image", "ext4"),
                        (" into one mailbox", ""), (" KiB", "K"), ("×", "x"),
                        (" 20,000 files", ""), (" 1,000 files", ""), (",", "")):
        series = series.replace(long, short)
    return series


def sync_file_system(path):
    """Puts everything of the file system holding `path` on disk, so that a
    measured run does not pay for what was written before it."""
    subprocess.run(["sync", "-f", path], check=True)


@contextlib.contextmanager
def ext4_image(mib):
    """Mounts a fresh ext4 image on a loop device for the life of the block
    and yields its mount point; None where that cannot be done (not root, no
    loop device, no mkfs.ext4)."""
    if os.geteuid() != 0 or shutil.which("mkfs.ext4") is None or shutil.which("losetup") is None:
        yield None
        return
    image = tempfile.mktemp(prefix="mailtools-bench-", suffix=".ext4", dir="/var/tmp")
    mnt = tempfile.mkdtemp(prefix="mailtools-bench-mnt-", dir="/var/tmp")
    dev = None
    mounted = False
    try:
        subprocess.run(["truncate", "-s", f"{mib}M", image], check=True)
        # No lazy initialisation: its background writes would land in the runs.
        subprocess.run(["mkfs.ext4", "-q", "-F", "-i", "8192",
                        "-E", "lazy_itable_init=0,lazy_journal_init=0", image], check=True)
        r = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if r.returncode != 0:
            print("  losetup: " + r.stderr.strip(), flush=True)
            yield None
            return
        dev = r.stdout.strip()
        subprocess.run(["mount", dev, mnt], check=True)
        mounted = True
        yield mnt
    finally:
        if mounted:
            subprocess.run(["umount", mnt], check=True)
        if dev:
            subprocess.run(["losetup", "-d", dev], check=True)
        os.rmdir(mnt)
        if os.path.exists(image):
            os.unlink(image)


def series_table(key, series, show_key, show_value):
    """Markdown rows: one per x value, one column per tool."""
    rows = ["| " + key + " | " + " | ".join(series) + " |", "|---" * (len(series) + 1) + "|"]
    xs = [x for x, _ in next(iter(series.values()))]
    for i, x in enumerate(xs):
        rows.append(f"| {show_key(x)} | " + " | ".join(show_value(s[i][1]) for s in series.values()) + " |")
    return rows


def human(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", MiB), ("KiB", 1024)):
        if size >= scale:
            return f"{size // scale} {unit}"
    return f"{size} B"


# The size series: its contender making gulpit's calls, its sizes, and how
# many deliveries each size gets: (rounds, blocks a round, deliveries a
# block), fewer for the big sizes so that the whole series takes minutes.
OWN_CALLS = "floor with gulpit's calls"
SIZES = [4 << 10, 64 << 10, MiB, 4 * MiB, 16 * MiB, 64 * MiB]
SIZE_PLAN = {4 << 10: (15, 4, 10), 64 << 10: (15, 4, 10), MiB: (15, 2, 5),
             4 * MiB: (11, 2, 3), 16 * MiB: (11, 2, 2), 64 * MiB: (9, 2, 1)}
PEER_COUNT = len(PEERS)
SIZES_BEGIN = "<!-- the size series: bench/run --parts sizes rewrites from here -->"
SIZES_END = "<!-- to here -->"


def parse_sizes(text):
    """"4K,64K,1M" as byte counts."""
    units = {"K": 1 << 10, "M": MiB, "G": 1 << 30}
    sizes = []
    for item in text.split(","):
        item = item.strip().upper().removesuffix("IB").removesuffix("B")
        if not item:
            continue
        scale = units.get(item[-1], 1)
        sizes.append(int(item[:-1] if item[-1] in units else item) * scale)
    return sizes


def size_plan(size):
    """The repetitions of the listed size nearest below `size` (or the
    smallest's)."""
    listed = [s for s in sorted(SIZE_PLAN) if s <= size] or [min(SIZE_PLAN)]
    return SIZE_PLAN[listed[-1]]


def size_target(size):
    """gulpit / floor's target at `size`: (shown, limit or None)."""
    if size in (MiB, 4 * MiB, 16 * MiB, 64 * MiB):
        return "≤ 1.15", 1.15
    if size in (4 << 10, 64 << 10):
        return "≤ 1.14 (today's)", 1.14
    return "(shown, no target)", None


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.rows = []   # (measure, ours, theirs, ratio, target, met)
        shm = "/dev/shm"
        self.on_shm = os.path.isdir(shm) and os.access(shm, os.W_OK)
        self.work = tempfile.mkdtemp(prefix="mailtools-bench-", dir=shm if self.on_shm else None)
        self.gulpit_series = {}   # tool -> [(size, MiB/s)]
        self.seqfix_series = {}   # tool -> [(count, seconds)]
        self.disk = {}            # series -> {"ratio", "ours_ms", "theirs_ms"} (see bench_disk)
        self.startup = []         # (program, instructions, CPU µs, faults, wall µs)
        self.startup_notes = []
        self.disk_notes = []      # what the disk series could not measure, and why
        self.peer_sync_calls = []  # (peer, its sync calls in one delivery)
        self.calls = {}           # program -> Counter of the system calls of one delivery
        self.load_before = os.getloadavg()  # how busy the shared machine was
        self.sizes = {}           # disk -> size -> figures (see bench_sizes_on)
        self.sizes_calls = {}     # size -> disk -> the calls of one delivery (size_calls)
        self.sizes_notes = []
        self.sizes_seconds = 0.0
        self.peak = None          # (message size, gulpit's peak memory in MiB)
        self.commit_measured = self.commit()

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def row(self, measure, ours, theirs, r, target, limit, below=False):
        met = r < limit if below else r <= limit
        verdict = "–" if limit == float("inf") else "yes" if met else "**no**"
        self.rows.append((measure, ours, theirs, f"{r:.3f}", target, verdict))
        print(f"  {measure}: ours {ours}, theirs {theirs}, ratio {r:.3f} (target {target})",
              flush=True)

    # --- start-up ----------------------------------------------------------
    #
    # A transport starts gulpit once per message, so what a run costs before
    # and around its one delivery counts as much as the copy. Measured on
    # tmpfs, where an fsync costs nothing: each program against the least a
    # C program does, in instructions (steady whatever else runs on the
    # machine), CPU time and page faults.

    def bench_startup(self):
        a = self.args
        print("start-up", flush=True)
        empty = self.path("empty.msg")
        open(empty, "w").close()
        same = self.gulpit_bytes(empty, self.work)
        mbox = self.path("startup.mbx")
        aged_mailbox(mbox)
        gulpit = f"{self.bin}/gulpit"
        programs = [
            ("empty C program", [f"{self.bin}/empty"], None),
            ("gulpit --version", [gulpit, "--version"], None),
            ("append+fsync, empty message", [f"{self.bin}/append", mbox], same),
            ("gulpit, empty message", [gulpit, mbox], empty),
        ]
        counter = instruction_counter()
        instructions = {}
        if counter:
            how, count = counter
            self.startup_notes.append(f"Instructions counted by {how}, median of "
                                      f"{a.startup_counts}.")
            for name, argv, stdin in programs:
                instructions[name] = statistics.median(
                    count(argv, stdin) for _ in range(a.startup_counts))
        else:
            self.startup_notes.append("No instruction counts: neither perf's counter nor "
                                      "valgrind is available here.")
        # CPU time in interleaved blocks, per run.
        cpu = {name: [] for name, _, _ in programs}
        wall = {name: [] for name, _, _ in programs}
        faults = {name: [] for name, _, _ in programs}
        for _ in range(a.startup_rounds):
            for name, argv, stdin in programs:
                runs = [run(argv, stdin=stdin) for _ in range(a.startup_block)]
                cpu[name].append(sum(u.cpu for u in runs) / len(runs))
                wall[name].append(sum(u.seconds for u in runs) / len(runs))
                faults[name].append(sum(u.faults for u in runs) / len(runs))
        self.startup_notes.append(
            f"CPU time (user and system, as wait4 reports it for the child) and wall time "
            f"per run: medians of {a.startup_rounds} rounds, each {a.startup_block} runs of "
            f"every program in turn.")
        for name, _, _ in programs:
            self.startup.append((name, instructions.get(name),
                                 statistics.median(cpu[name]) * 1e6,
                                 statistics.median(faults[name]),
                                 statistics.median(wall[name]) * 1e6))
        for ours, theirs in (("gulpit --version", "empty C program"),
                             ("gulpit, empty message", "append+fsync, empty message")):
            if instructions:
                self.row(f"{ours} / {theirs}, instructions", f"{instructions[ours]:,.0f}",
                         f"{instructions[theirs]:,.0f}",
                         instructions[ours] / instructions[theirs], "(shown, no target)",
                         float("inf"))
            self.row(f"{ours} / {theirs}, CPU time",
                     f"{statistics.median(cpu[ours]) * 1e6:.0f} µs",
                     f"{statistics.median(cpu[theirs]) * 1e6:.0f} µs",
                     ratio(cpu, ours, theirs), "(shown, no target)", float("inf"))
        self.count_calls(mbox)
        for p in (empty, same, mbox):
            os.unlink(p)

    def count_calls(self, mbox):
        """The system calls of one delivery of 4 KiB, by name, as strace -f
        counts them: gulpit's, and the floor's with and without the undo
        record's calls (into a mailbox holding one message, on tmpfs)."""
        strace = shutil.which("strace")
        if not strace:
            return
        work = self.path("calls")
        os.makedirs(work)
        msg = os.path.join(work, "msg")
        write_message(msg, 4096)
        same = self.gulpit_bytes(msg, work)
        trace = os.path.join(work, "trace")
        for name, argv, stdin in (
                ("gulpit", [f"{self.bin}/gulpit", mbox], msg),
                ("append+fsync with the record", [f"{self.bin}/append", "--record", mbox], same),
                ("append+fsync", [f"{self.bin}/append", mbox], same)):
            aged_mailbox(mbox)
            run([strace, "-f", "-qq", "-o", trace] + argv, stdin=stdin)
            counts = collections.Counter()
            with open(trace) as f:
                for line in f:
                    m = re.match(r"\d+\s+(\w+)\(", line)
                    if m:
                        counts[m.group(1)] += 1
            self.calls[name] = counts
        shutil.rmtree(work)

    def calls_lines(self):
        names = list(self.calls)
        every = sorted({c for n in names for c in self.calls[n]},
                       key=lambda c: (-self.calls[names[0]][c], c))
        lines = ["", "The system calls of one delivery of 4 KiB (strace -f; the loader's "
                 "included):", "",
                 "| call | " + " | ".join(names) + " |", "|---|" + "---|" * len(names),
                 "| all | " + " | ".join(str(sum(self.calls[n].values())) for n in names)
                 + " |"]
        for c in every:
            lines.append(f"| {c} | " + " | ".join(str(self.calls[n][c]) for n in names) + " |")
        return lines

    def startup_lines(self):
        lines = ["", "Start-up: one run of each program on tmpfs (no disk), the mailbox "
                 "holding one message:", "",
                 "| program | instructions | CPU µs | minor page faults | wall µs |",
                 "|---|---|---|---|---|"]
        for name, instr, cpu, faults, wall in self.startup:
            shown = f"{instr:,.0f}" if instr is not None else "–"
            lines.append(f"| {name} | {shown} | {cpu:.0f} | {faults:.1f} | {wall:.0f} |")
        return lines + [""] + [" ".join(self.startup_notes)]

    # --- gulpit ------------------------------------------------------------

    def gulpit_contenders(self, msg, peers):
        mbox = self.path("mbox")
        rc = self.path("empty.rc")
        open(rc, "w").close()

        def fresh():
            if os.path.exists(mbox + ".lock"):
                os.unlink(mbox + ".lock")
            aged_mailbox(mbox)

        tools = {
            "gulpit": lambda: spawn([f"{self.bin}/gulpit", mbox], stdin=msg),
            "gulpit unhardened": lambda: spawn([f"{self.bin}/unhardened/gulpit", mbox], stdin=msg),
            "cat": lambda: spawn(["/bin/cat"], stdin=msg, stdout=mbox),
            "unix2dos": lambda: spawn([shutil.which("unix2dos")], stdin=msg, stdout=mbox),
            "procmail": lambda: spawn([shutil.which("procmail"), f"DEFAULT={mbox}", rc],
                                      stdin=msg),
        }
        return [(name, fresh, tools[name]) for name in ["gulpit"] + peers]

    def bench_gulpit(self):
        a = self.args
        print(f"gulpit (work files in {self.work})", flush=True)
        for size in a.sizes:
            msg = self.path("msg")
            write_message(msg, size)
            peers = ["gulpit unhardened", "cat", "unix2dos", "procmail"]
            times, _ = alternate(self.gulpit_contenders(msg, peers), a.runs)
            for tool in ["gulpit"] + peers:
                mbps = size / MiB / statistics.median(times[tool])
                self.gulpit_series.setdefault(tool, []).append((size, mbps))
            med = {t: f"{statistics.median(v) * 1000:.2f} ms" for t, v in times.items()}
            if size == a.big_size:
                label = human(size)
                self.row(f"gulpit / cat, {label}", med["gulpit"], med["cat"],
                         ratio(times, "gulpit", "cat"), "at most 1.3", 1.3)
                self.row(f"gulpit / unix2dos, {label}", med["gulpit"], med["unix2dos"],
                         ratio(times, "gulpit", "unix2dos"), "at most 0.1", 0.1)
                self.row(f"gulpit / procmail, {label}", med["gulpit"], med["procmail"],
                         ratio(times, "gulpit", "procmail"), "below 1", 1, below=True)
            if size in (a.big_size, a.small_size):
                label = human(size)
                self.row(f"gulpit hardened / unhardened, {label}", med["gulpit"],
                         med["gulpit unhardened"], ratio(times, "gulpit", "gulpit unhardened"),
                         "(shown, no target)", float("inf"))
            if size == a.small_size:
                label = human(size)
                self.row(f"gulpit / cat, {label}", med["gulpit"], med["cat"],
                         ratio(times, "gulpit", "cat"), "(shown, no target)", float("inf"))
                self.row(f"gulpit / procmail, {label}", med["gulpit"], med["procmail"],
                         ratio(times, "gulpit", "procmail"), "below 1", 1, below=True)
            os.unlink(msg)
        self.bench_memory()

    def bench_memory(self):
        """Peak memory on a huge message: constant whatever the size."""
        a = self.args
        msg = self.path("msg")
        write_message(msg, a.memory_size)
        mbox = self.path("mbox")
        peaks = []
        for _ in range(a.runs):
            aged_mailbox(mbox)
            peaks.append(peak_of(self.bin, [f"{self.bin}/gulpit", mbox], stdin=msg))
        os.unlink(mbox)
        os.unlink(msg)
        peak = statistics.median(peaks) / 1024
        self.peak = (a.memory_size, peak)
        self.rows.append((f"gulpit peak memory, {human(a.memory_size)} message",
                          f"{peak:.1f} MiB", "", "", "at most 16 MiB",
                          "yes" if peak <= 16 else "**no**"))
        print(f"  gulpit peak memory: {peak:.1f} MiB", flush=True)

    # --- seqfix ------------------------------------------------------------

    def make_spool(self, directory, count, mh):
        if os.path.exists(directory):
            shutil.rmtree(directory)
        os.makedirs(directory)
        for i in range(1, count + 1):
            name = str(2 * i) if mh else f"vorn.{2 * i}"
            fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, b"From: bench\n\nmail\n")
            os.close(fd)

    def bench_seqfix(self):
        a = self.args
        print("seqfix", flush=True)
        spool = self.path("spool")
        home = self.path("home")
        folder = os.path.join(home, "Mail", "bench")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".mh_profile"), "w") as f:
            f.write("Path: Mail\n")
        env = dict(os.environ, HOME=home, MH=os.path.join(home, ".mh_profile"))
        log = self.path("seqfix.log")
        folder_cmd = shutil.which("folder") or "/usr/bin/mh/folder"
        peak_100k = None
        for count in a.counts:
            contenders = [
                ("seqfix", lambda: self.make_spool(spool, count, False),
                 lambda: spawn([f"{self.bin}/seqfix", "vorn"], stdout=log, cwd=spool)),
                ("seqfix unhardened", lambda: self.make_spool(spool, count, False),
                 lambda: spawn([f"{self.bin}/unhardened/seqfix", "vorn"], stdout=log, cwd=spool)),
                ("floor", lambda: self.make_spool(spool, count, False),
                 lambda: spawn([f"{self.bin}/floor", "vorn"], stdout=log, cwd=spool)),
                ("folder -pack", lambda: self.make_spool(folder, count, True),
                 lambda: spawn([folder_cmd, "-pack", "+bench"], stdout=log, env=env)),
            ]
            times, _ = alternate(contenders, a.runs)
            for tool, series in times.items():
                self.seqfix_series.setdefault(tool, []).append((count, statistics.median(series)))
            med = {t: f"{statistics.median(v) * 1000:.1f} ms" for t, v in times.items()}
            if count in a.target_counts:
                self.row(f"seqfix / floor, {count:,} files", med["seqfix"], med["floor"],
                         ratio(times, "seqfix", "floor"), "at most 1.1", 1.1)
                self.row(f"seqfix / folder -pack, {count:,} files", med["seqfix"],
                         med["folder -pack"], ratio(times, "seqfix", "folder -pack"),
                         "below 1", 1, below=True)
                self.row(f"seqfix hardened / unhardened, {count:,} files", med["seqfix"],
                         med["seqfix unhardened"], ratio(times, "seqfix", "seqfix unhardened"),
                         "(shown, no target)", float("inf"))
            if count == max(a.counts):
                peaks = []
                for _ in range(a.runs):
                    self.make_spool(spool, count, False)
                    peaks.append(peak_of(self.bin, [f"{self.bin}/seqfix", "vorn"],
                                         stdout=log, cwd=spool))
                peak_100k = (count, statistics.median(peaks) / 1024)
            os.unlink(log)
        count, peak = peak_100k
        self.rows.append((f"seqfix peak memory, {count:,} files", f"{peak:.1f} MiB", "", "",
                          "at most 64 MiB", "yes" if peak <= 64 else "**no**"))
        print(f"  seqfix peak memory: {peak:.1f} MiB", flush=True)
        shutil.rmtree(spool, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)

    def nosync_env(self):
        """The environment in which a program's fsync does nothing (bench/nosync.c)."""
        return dict(os.environ, LD_PRELOAD=f"{self.bin}/nosync.so")

    # --- real disks ----------------------------------------------------------
    #
    # On tmpfs a sync costs nothing; on a disk it is most of a small
    # delivery. The floor is what any safe delivery must do: open for
    # appending, write the same bytes, fsync, close (bench/append.c), one
    # process per delivery as with gulpit.

    def deliveries(self, argv, msg, count):
        """`count` runs of argv one after another, each given msg; (seconds,
        CPU seconds of the runs)."""
        start = time.perf_counter()
        cpu = 0.0
        for _ in range(count):
            cpu += run(argv, stdin=msg).cpu
        return time.perf_counter() - start, cpu

    def senders(self, argv, msg, senders, each):
        """`senders` threads at once, each running argv `each` times; (seconds,
        CPU seconds of all the runs)."""
        failed = []
        cpus = []

        def one():
            try:
                for _ in range(each):
                    cpus.append(run(argv, stdin=msg).cpu)
            except SystemExit as e:
                failed.append(str(e))

        threads = [threading.Thread(target=one) for _ in range(senders)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.perf_counter() - start
        if failed:
            sys.exit(failed[0])
        return seconds, sum(cpus)

    def gulpit_bytes(self, msg, work):
        """What gulpit writes for msg (line ends converted), as a file the floor
        copies, so that both write the same bytes."""
        box = os.path.join(work, "converted.mbx")
        out = os.path.join(work, "converted.msg")
        if os.path.exists(box):
            os.unlink(box)
        spawn([f"{self.bin}/gulpit", box], stdin=msg)
        os.rename(box, out)
        return out

    def record_disk(self, series, times, cpus, count, target, limit):
        med = {t: statistics.median(v) / count * 1000 for t, v in times.items()}
        cpu = {t: statistics.median(v) / count * 1000 for t, v in cpus.items()}
        names = list(times)
        r = ratio(times, names[0], names[1])
        cpu_r = ratio(cpus, names[0], names[1])
        self.disk[series] = {"ratio": r, "ours_ms": med[names[0]], "theirs_ms": med[names[1]],
                             "cpu_ratio": cpu_r, "ours_cpu_ms": cpu[names[0]],
                             "theirs_cpu_ms": cpu[names[1]]}
        self.row(f"gulpit / {names[1]}, {series}", f"{med[names[0]]:.2f} ms",
                 f"{med[names[1]]:.2f} ms", r, target, limit)
        self.row(f"gulpit / {names[1]}, CPU time, {series}", f"{cpu[names[0]]:.3f} ms",
                 f"{cpu[names[1]]:.3f} ms", cpu_r, "(shown, no target)", float("inf"))
        side = "gulpit, side-file design"
        if side in times:
            self.disk[series]["side_ratio"] = ratio(times, side, names[1])
            self.disk[series]["side_cpu_ratio"] = ratio(cpus, side, names[1])
            self.row(f"{side} / {names[1]}, {series}", f"{med[side]:.2f} ms",
                     f"{med[names[1]]:.2f} ms", self.disk[series]["side_ratio"],
                     "(shown, no target)", float("inf"))

    def side_file_gulpit(self):
        """The earlier design's gulpit, when bench/run built it (not in --quick)."""
        path = f"{self.bin}/gulpit-side-file"
        return path if os.path.exists(path) else None

    def peers_in(self, work, tag, mailbox=None):
        """The peers found here, set up in `work`, each with a mailbox of its
        own (or all with `mailbox`)."""
        open_to_all(work)
        found, _ = present_peers()
        peers = []
        for name, program in found:
            folder = os.path.join(work, f"{name}-{tag}")
            peers.append(Peer(name, program, mailbox or os.path.join(folder, "mbox"), folder))
        return peers

    def peer_deliveries(self, peer, msg, count):
        """`count` deliveries by the peer, one after another."""
        with peer.as_its_user():
            return self.deliveries(peer.argv, msg, count)

    def record_peers(self, series, peers, times, cpus, count, expected):
        """Each peer against gulpit in the same rounds: the ratio peer / gulpit
        and its time per delivery; and that its mailbox got every message
        (`expected` of the last round; None where the block checked it)."""
        for peer in peers:
            if expected is not None and peer.delivered() != expected:
                sys.exit(f"bench: {peer.delivered()} of {expected} messages in {peer.name}'s "
                         "mailbox")
            med = statistics.median(times[peer.name]) / count * 1000
            cpu = statistics.median(cpus[peer.name]) / count * 1000
            r = ratio(times, peer.name, "gulpit")
            self.disk[series].setdefault("peers", {})[peer.name] = {
                "ratio": r, "ms": med, "cpu_ratio": ratio(cpus, peer.name, "gulpit"),
                "cpu_ms": cpu}
            self.row(f"gulpit / {peer.name}, {series}", f"{self.disk[series]['ours_ms']:.2f} ms",
                     f"{med:.2f} ms", ratio(times, "gulpit", peer.name), "below 1", 1,
                     below=True)

    def peer_syncs(self, work):
        """Which sync call each peer makes, and on which file, as strace sees
        it in one delivery: (peer, [calls])."""
        strace = shutil.which("strace")
        if not strace:
            return
        msg = os.path.join(work, "msg")
        write_message(msg, 4096)
        trace = os.path.join(work, "peer.trace")
        for peer in self.peers_in(work, "strace"):
            peer.fresh()
            with peer.as_its_user():
                run([strace, "-f", "-qq", "-y", "-o", trace,
                     "-e", "trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync"]
                    + peer.argv, stdin=msg)
            calls = []
            with open(trace) as f:
                for line in f:
                    # 1234  fdatasync(9</path/to/mbox>) = 0
                    m = re.search(r"(\w+)\((\d+)<([^>]*)>", line)
                    if m:
                        what = ("the mailbox" if m.group(3) == peer.mailbox
                                else os.path.basename(m.group(3)))
                        calls.append(f"`{m.group(1)}` of {what}")
            self.peer_sync_calls.append((peer.name, calls))
            os.unlink(trace)
            shutil.rmtree(peer.folder)
        os.unlink(msg)

    def bench_disk_on(self, label, work, goal=True):
        """The delivery series on the file system that holds `work`; the goal
        holds on disks only. Each contender delivers into a mailbox of its
        own, in blocks that take turns with the other contenders' blocks, the
        file system synced before each: a slow stretch of the shared disk
        then falls on all of them alike."""
        a = self.args
        gulpit = f"{self.bin}/gulpit"
        floor = f"{self.bin}/append"
        blocks = a.disk_blocks
        each = a.disk_count // blocks
        for size in (4096, 64 * 1024):
            msg = os.path.join(work, "msg")
            write_message(msg, size)
            same = self.gulpit_bytes(msg, work)

            def contender(name, argv, stdin):
                box = os.path.join(work, f"mbox-{name.replace(' ', '-')}")
                return (name, lambda: aged_mailbox(box),
                        lambda: self.deliveries(argv + [box], stdin, each))

            contenders = [
                contender("gulpit", [gulpit], msg),
                contender("append+fsync", [floor], same),
                # The floor plus the undo record's system calls: what
                # the record itself costs, apart from the rest of gulpit.
                contender("append+fsync with the record", [floor, "--record"], same),
            ]
            side = self.side_file_gulpit()
            if side:
                contenders.append(contender("gulpit, side-file design", [side], msg))
            # The peers on the disks, each into a mailbox of its own, given
            # the message as the transport hands it over.
            peers = self.peers_in(work, f"{size}") if goal else []
            for peer in peers:
                contenders.append((peer.name, peer.fresh,
                                   lambda peer=peer: self.peer_deliveries(peer, msg, each)))
            times, cpus = alternate_blocks(contenders, a.disk_runs, blocks, work)
            series = f"{human(size)} × {a.disk_count}, {label}"
            self.record_disk(series, times, cpus, a.disk_count,
                             "at most 1.05" if goal else "(shown, no target)",
                             1.05 if goal else float("inf"))
            self.record_peers(series, peers, times, cpus, a.disk_count, a.disk_count)
            record = ratio(times, "append+fsync with the record", "append+fsync")
            self.disk[series]["record_ratio"] = record
            self.row(f"append+fsync with the record's system calls / append+fsync, {series}",
                     f"{statistics.median(times['append+fsync with the record']) / a.disk_count * 1000:.2f} ms",
                     f"{statistics.median(times['append+fsync']) / a.disk_count * 1000:.2f} ms",
                     record, "(shown, no target)", float("inf"))
            os.unlink(msg)
            os.unlink(same)
            for name, _, _ in contenders:
                box = os.path.join(work, f"mbox-{name.replace(' ', '-')}")
                if os.path.exists(box):
                    os.unlink(box)
            for peer in peers:
                shutil.rmtree(peer.folder)

    def bench_disk_senders(self, label, work):
        """Senders at once into one mailbox, against the floor taking gulpit's lock."""
        a = self.args
        mbox = os.path.join(work, "mbox")
        msg = os.path.join(work, "msg")
        write_message(msg, 4096)
        same = self.gulpit_bytes(msg, work)

        def fresh():
            aged_mailbox(mbox)
            sync_file_system(work)

        n, each = a.senders

        def checked(argv, stdin):
            """The senders' block, then a check (not timed) that every
            message is in the mailbox."""
            t = self.senders(argv, stdin, n, each)
            with open(mbox, "rb") as f:
                got = f.read().count(b"Subject: benchmark")
            if got != n * each:
                sys.exit(f"bench: {got} of {n * each} messages in {argv[0]}'s mailbox")
            return t

        contenders = [
            ("gulpit", fresh, lambda: checked([f"{self.bin}/gulpit", mbox], msg)),
            ("append+fsync with lock", fresh,
             lambda: checked([f"{self.bin}/append", "--lock", mbox], same)),
        ]
        side = self.side_file_gulpit()
        if side:
            contenders.append(("gulpit, side-file design", fresh,
                               lambda: checked([side, mbox], msg)))
        # The peers, each taking its own locks on the one mailbox. procmail
        # and maildrop only when asked for (--peer-senders): they wait for a
        # dot lock that another holds by sleeping whole seconds (LOCKSLEEP),
        # so that 16 at once take minutes a round. dovecot-lda runs as nobody
        # for the whole block, every sender being one.
        peers = [peer for peer in self.peers_in(work, "senders", mailbox=mbox)
                 if a.peer_senders or peer.name not in SLEEPING_LOCKERS]
        left = [name for name, _ in present_peers()[0]
                if name in SLEEPING_LOCKERS and not a.peer_senders]
        if left:
            self.disk_notes.append(
                f"Left out of the senders' series: {', '.join(left)}. They wait for a dot lock "
                "that another holds by sleeping whole seconds (LOCKSLEEP: procmail 8 by "
                "default, maildrop 5, spinning meanwhile), so that with 16 senders at once "
                "a delivery took 751 ms (procmail) and 313 ms (maildrop) in a trial of 16 × 2 "
                "on the root file system, against 1.3 ms for gulpit in this series: minutes a "
                "round. "
                "`bench/run --peer-senders` runs them there too.")
        for peer in peers:
            def block(peer=peer):
                with peer.as_its_user():
                    return checked(peer.argv, msg)

            def fresh_peer(peer=peer):
                peer.fresh()
                sync_file_system(work)
            contenders.append((peer.name, fresh_peer, block))
        times, cpus = alternate(contenders, a.disk_runs)
        series = f"4 KiB, {n} senders × {each} into one mailbox, {label}"
        self.record_disk(series, times, cpus, n * each, "at most 1.05", 1.05)
        self.record_peers(series, peers, times, cpus, n * each, None)
        for p in (mbox, msg, same):
            os.unlink(p)
        for peer in peers:
            shutil.rmtree(peer.folder)

    def bench_seqfix_sync_on(self, label, work):
        """What seqfix's one directory sync costs: the run against the same run
        with fsync stubbed out, alternated; and, immune to the noise between
        runs, the time of the fsync itself as strace sees it against the time
        of the whole run."""
        a = self.args
        spool = os.path.join(work, "spool")
        log = os.path.join(work, "seqfix.log")
        trace = os.path.join(work, "seqfix.trace")

        def fresh():
            self.make_spool(spool, a.sync_count, False)
            sync_file_system(work)

        seqfix = [f"{self.bin}/seqfix", "vorn"]
        contenders = [
            ("seqfix", fresh, lambda: spawn(seqfix, stdout=log, cwd=spool)),
            ("seqfix without directory sync", fresh,
             lambda: spawn(seqfix, stdout=log, cwd=spool, env=self.nosync_env())),
        ]
        times, _ = alternate(contenders, a.sync_runs)
        med = {t: statistics.median(v) * 1000 for t, v in times.items()}
        r = ratio(times, "seqfix", "seqfix without directory sync")
        series = f"seqfix {a.sync_count:,} files, {label}"
        self.disk[series] = {"ratio": r, "ours_ms": med["seqfix"],
                             "theirs_ms": med["seqfix without directory sync"]}
        self.row(f"seqfix / seqfix without its directory sync, {a.sync_count:,} files, {label}",
                 f"{med['seqfix']:.1f} ms", f"{med['seqfix without directory sync']:.1f} ms", r,
                 "at most 1.02", 1.02)
        strace = shutil.which("strace")
        if strace:
            syncs = []
            for _ in range(a.sync_runs):
                fresh()
                spawn([strace, "-T", "-qq", "-e", "trace=fsync", "-o", trace] + seqfix,
                      stdout=log, cwd=spool)
                with open(trace) as f:
                    # fsync(4) = 0 <0.001234>
                    syncs += [float(line.rsplit("<", 1)[1].rstrip(">\n")) for line in f
                              if line.startswith("fsync(")]
            share = statistics.median(syncs) * 1000 / med["seqfix"]
            self.disk[series]["sync_ms"] = statistics.median(syncs) * 1000
            self.row(f"seqfix's directory fsync / seqfix run, {a.sync_count:,} files, {label}",
                     f"{statistics.median(syncs) * 1000:.2f} ms", f"{med['seqfix']:.1f} ms",
                     share, "at most 0.02", 0.02)
            os.unlink(trace)
        shutil.rmtree(spool)
        os.unlink(log)

    # --- real disks by message size ------------------------------------------
    #
    # The delivery by the size of its message, from 4 KiB to 64 MiB, on the
    # same disks: gulpit against the plain floor, against the floor making
    # gulpit's own calls on the mailbox (read from strace of a real delivery
    # of this build at each size, bench/append.c --calls), and the peers
    # against the floor, in the same interleaved blocks as the disk series.

    def traced_calls(self, argv, stdin, mailbox, start, trace):
        """The calls one run of argv makes on `mailbox` (and on a temporary
        file beside it), as strace -f sees them: (the script that
        bench/append.c --calls replays, Counter of those calls by name,
        bytes written onto the mailbox, Counter of the calls on the mailbox
        that the script cannot make, all calls of the run)."""
        run([shutil.which("strace"), "-f", "-qq", "-y", "-s", "0", "-o", trace] + argv,
            stdin=stdin)
        real = os.path.realpath(mailbox)
        folder = os.path.dirname(real)
        names = {mailbox, real}
        texts, pending = [], {}
        with open(trace) as f:
            for raw in f:
                m = re.match(r"(\d+)\s+(.*)", raw.rstrip("\n"))
                if not m:
                    continue
                pid, text = m.groups()
                if text.endswith("<unfinished ...>"):
                    pending[pid] = text[:-len("<unfinished ...>")].rstrip() + " "
                    continue
                r = re.match(r"<\.\.\. \w+ resumed>\s?(.*)", text)
                if r:
                    text = pending.pop(pid, "") + r.group(1)
                texts.append((pid, text))
        os.unlink(trace)
        script, calls, unreplayed = [], collections.Counter(), collections.Counter()
        written = total = 0
        main = texts[0][0] if texts else None
        for pid, text in texts:
            m = re.match(r"(\w+)\((.*)\)\s+= (-?\d+)(?:<([^>]*)>)?", text)
            if not m:
                continue
            total += 1
            name, args, ret, ret_path = m.group(1), m.group(2), int(m.group(3)), m.group(4)
            first = re.match(r"\d+<([^>]*)>", args)
            first = first.group(1) if first else None
            temp = (first or "").startswith(folder + "/") and first not in names
            if name in ("clone", "clone3", "fork", "vfork") and pid == main:
                # A child (a guardian holding the mailbox, say): the script
                # makes none.
                calls[name] += 1
                unreplayed[name] += 1
            elif pid != main:
                if first in names or temp:
                    calls[name + " (child process)"] += 1
                    unreplayed[name + " (child process)"] += 1
            elif ret_path in names and name in ("open", "openat", "openat2"):
                calls[name] += 1
                script.append("o")
            elif name in ("statx", "newfstatat", "stat", "lstat") and any(
                    f'"{n}"' in args for n in names):
                calls[name] += 1
                script.append("n")
            elif first == folder and name in ("fsync", "fdatasync"):
                calls[name + " (directory)"] += 1
                script.append("S")
            elif name in ("copy_file_range", "sendfile", "splice") and any(
                    f"<{n}>" in args for n in names):
                calls[name] += 1
                written += max(ret, 0)
                script.append(f"c {ret}")
            elif temp:
                if name in ("write", "writev", "pwrite64"):
                    calls[name + " (temporary file)"] += 1
                    script.append(f"t {ret}")
                elif ret_path and ret_path.startswith(folder + "/") or name in (
                        "fsync", "fdatasync", "ftruncate", "fallocate"):
                    calls[name + " (temporary file)"] += 1
                    unreplayed[name + " (temporary file)"] += 1
            elif first in names:
                calls[name] += 1
                op = {"close": "C", "newfstatat": "f", "fstat": "f", "fstatfs": "F",
                      "fgetxattr": "g",
                      "fremovexattr": "r", "fdatasync": "d", "fsync": "s"}.get(name)
                if name == "fcntl" and "SETLK" in args:
                    op = "l"
                elif name == "fcntl" and "F_SETFL" in args:
                    op = "a 1" if "O_APPEND" in args else "a 0"
                elif name == "fcntl" and "F_GETFL" in args:
                    op = ""  # made by the script's F_SETFL
                elif name == "fsetxattr":
                    op = f"x {args.rsplit(',', 2)[1].strip()}"
                elif name == "pread64":
                    op = f"p {ret}"
                elif name in ("write", "writev"):
                    op, written = f"w {ret}", written + ret
                elif name in ("pwrite64", "pwritev"):
                    op, written = f"W {ret}", written + ret
                elif name == "ftruncate":
                    op = f"k {int(args.rsplit(',', 1)[1]) - start}"
                if op is None:
                    unreplayed[name] += 1
                elif op:
                    script.append(op)
        return script, calls, written, unreplayed, total

    def size_contenders(self, work, size, msg, same, script, each):
        gulpit = f"{self.bin}/gulpit"
        floor = f"{self.bin}/append"

        def contender(name, argv, stdin):
            box = os.path.join(work, f"mbox-{size}-{name.replace(' ', '-')}")
            return (name, lambda: aged_mailbox(box),
                    lambda: self.deliveries(argv + [box], stdin, each))

        contenders = [contender("gulpit", [gulpit], msg),
                      contender("append+fsync", [floor], same)]
        if script:
            contenders.append(contender(OWN_CALLS, [floor, "--calls", script], same))
        return contenders

    def size_calls(self, work, size, msg, same, script):
        """gulpit's calls on the mailbox in one delivery of `size`, written as
        the floor's script; and the floor's own run of that script traced,
        to show that it makes them."""
        box = os.path.join(work, "traced.mbx")
        aged_mailbox(box)
        start = os.path.getsize(box)
        trace = os.path.join(work, "trace")
        ops, calls, written, unreplayed, total = self.traced_calls(
            [f"{self.bin}/gulpit", box], msg, box, start, trace)
        with open(script, "w") as f:
            f.writelines(op + "\n" for op in ops)
        with open(box, "rb") as f:
            delivered = f.read()
        aged_mailbox(box)
        _, floor_calls, floor_written, _, floor_total = self.traced_calls(
            [f"{self.bin}/append", "--calls", script, box], same, box, start, trace)
        with open(box, "rb") as f:
            if f.read() != delivered:
                sys.exit(f"bench: the floor's replay of gulpit's calls at {human(size)} left "
                         "another mailbox than gulpit's delivery")
        os.unlink(box)
        return {"gulpit": dict(calls), "gulpit_bytes": written, "gulpit_all": total,
                "unreplayed": dict(unreplayed), "floor": dict(floor_calls),
                "floor_bytes": floor_written, "floor_all": floor_total}

    def bench_sizes_on(self, label, work):
        a = self.args
        open_to_all(work)
        can_trace = shutil.which("strace") is not None
        for size in a.size_list:
            rounds, blocks, each = a.size_plan(size)
            msg = os.path.join(work, "msg")
            write_message(msg, size)
            same = self.gulpit_bytes(msg, work)
            script = os.path.join(work, "calls") if can_trace else None
            if script:
                counted = self.size_calls(work, size, msg, same, script)
                self.sizes_calls.setdefault(size, {})[label] = counted
            contenders = self.size_contenders(work, size, msg, same, script, each)
            peers = self.peers_in(work, f"size-{size}")
            for peer in peers:
                contenders.append((peer.name, peer.fresh,
                                   lambda peer=peer: self.peer_deliveries(peer, msg, each)))
            started = time.perf_counter()
            times, cpus = alternate_blocks(contenders, rounds, blocks, work)
            count = blocks * each
            med = {t: statistics.median(v) / count * 1000 for t, v in times.items()}
            d = {"rounds": rounds, "blocks": blocks, "each": each,
                 "seconds": time.perf_counter() - started,
                 "ratio": ratio(times, "gulpit", "append+fsync"),
                 "cpu_ratio": ratio(cpus, "gulpit", "append+fsync"),
                 "ms": med, "peers": {}}
            if script:
                d["own_ratio"] = ratio(times, "gulpit", OWN_CALLS)
                d["own_floor_ratio"] = ratio(times, OWN_CALLS, "append+fsync")
            for peer in peers:
                if peer.delivered() != count:
                    sys.exit(f"bench: {peer.delivered()} of {count} messages in {peer.name}'s "
                             "mailbox")
                d["peers"][peer.name] = ratio(times, peer.name, "append+fsync")
            self.sizes.setdefault(label, {})[size] = d
            target, limit = size_target(size)
            met = "–" if limit is None else "yes" if d["ratio"] <= limit else "**no**"
            print(f"  {human(size)}, {label}: gulpit / append+fsync {d['ratio']:.3f} "
                  f"(target {target}: {'met' if met == 'yes' else 'not met' if limit else 'none'})"
                  + (f", gulpit / {OWN_CALLS} {d['own_ratio']:.3f}" if script else "")
                  + "".join(f", {p} / append+fsync {r:.2f}" for p, r in d["peers"].items())
                  + f"; {med['gulpit']:.2f} / {med['append+fsync']:.2f} ms, "
                  f"{d['seconds']:.0f} s", flush=True)
            for p in (msg, same) + ((script,) if script else ()):
                os.unlink(p)
            for name, _, _ in contenders:
                box = os.path.join(work, f"mbox-{size}-{name.replace(' ', '-')}")
                if os.path.exists(box):
                    os.unlink(box)
            for peer in peers:
                shutil.rmtree(peer.folder)

    def bench_sizes(self):
        a = self.args
        print("real disks by message size", flush=True)
        started = time.perf_counter()
        root = tempfile.mkdtemp(prefix="mailtools-bench-sizes-", dir="/var/tmp")
        try:
            self.bench_sizes_on("root file system", root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if a.quick:
            self.sizes_notes.append("The ext4 image is left out of the quick run.")
        else:
            # Room for every contender's mailbox of a round, the message and
            # its converted copy, and the journal.
            need = max((PEER_COUNT + 3) * b * e * s * 1.1 + 3 * s
                       for s, (_, b, e) in ((s, a.size_plan(s)) for s in a.size_list))
            with ext4_image(max(a.image_mib, int(need / MiB) + 384)) as mnt:
                if mnt is None:
                    self.sizes_notes.append("No ext4 image: it needs root, mkfs.ext4 and a "
                                            "free loop device (losetup -f).")
                else:
                    self.bench_sizes_on("ext4 image", mnt)
        self.sizes_seconds = time.perf_counter() - started
        print(f"  the size series took {self.sizes_seconds:.0f} s", flush=True)

    def bench_disk(self):
        a = self.args
        print("real disks", flush=True)
        if self.on_shm:
            # No disk at all: what is left is the programs' own work.
            self.bench_disk_on("tmpfs (no disk: the programs' own work)", self.work, goal=False)
            self.bench_seqfix_sync_on("tmpfs", self.work)
        found, missing = present_peers()
        if missing:
            self.disk_notes.append("Not installed here, so left out: " + ", ".join(missing)
                                   + " (bench/run installs them, but not in --quick).")
            print("  " + self.disk_notes[-1], flush=True)
        root = tempfile.mkdtemp(prefix="mailtools-bench-", dir="/var/tmp")
        try:
            self.peer_syncs(root)
            self.bench_disk_on("root file system", root)
            self.bench_seqfix_sync_on("root file system", root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if a.quick:
            self.disk_notes.append("The ext4 image is left out of the quick run, to keep it "
                                   "quick; bench/run without --quick measures it.")
            print("  " + self.disk_notes[-1], flush=True)
            return
        with ext4_image(a.image_mib) as mnt:
            if mnt is None:
                self.disk_notes.append("No ext4 image: it needs root, mkfs.ext4 and a free "
                                       "loop device (losetup -f).")
                print("  " + self.disk_notes[-1], flush=True)
                return
            self.bench_disk_on("ext4 image", mnt)
            self.bench_disk_senders("ext4 image", mnt)
            self.bench_seqfix_sync_on("ext4 image", mnt)

    def save_disk(self):
        with open(os.path.join(self.args.out, "disk.json"), "w") as f:
            json.dump({"date": time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()),
                       "series": self.disk}, f, indent=1)
            f.write("\n")

    def disk_lines(self):
        """The real-disk table: this build beside the design measured before it."""
        before = None
        if self.args.before and os.path.exists(self.args.before):
            with open(self.args.before) as f:
                before = json.load(f)
        a = self.args
        lines = ["", "Real disks: the ratio of gulpit (or seqfix) to the floor, per delivery "
                 "(per run for seqfix); the floor is open, append, write, fsync, close of the "
                 "same bytes (bench/append.c), with gulpit's fcntl lock where senders share "
                 "a mailbox; seqfix's floor is seqfix with its fsync stubbed out "
                 "(bench/nosync.c). Each round runs every contender's deliveries in "
                 f"{a.disk_blocks} blocks that take turns, `sync -f` before each block, "
                 f"{a.disk_runs} rounds; senders and seqfix take turns once per round. "
                 "CPU time is the programs' own (user and system), which the other "
                 "work on a shared machine disturbs less than the wall-clock time:", ""]
        head = ("| series | this build | ms per delivery (ours / floor) | CPU time, this "
                "build / floor | CPU ms per delivery (ours / floor) | floor with the "
                "record's system calls / floor | side-file design, same rounds |")
        rule = "|---|---|---|---|---|---|---|"
        if before:
            head += f" {before.get('design', 'earlier design')}, measured {before['date']} |"
            rule += "---|"
        lines += [head, rule]
        for series, d in self.disk.items():
            rec = f"{d['record_ratio']:.3f}" if "record_ratio" in d else ""
            if "sync_ms" in d:
                rec = f"(the fsync itself: {d['sync_ms']:.2f} ms)"
            side = f"{d['side_ratio']:.3f}" if "side_ratio" in d else ""
            if "side_cpu_ratio" in d:
                side += f" (CPU time {d['side_cpu_ratio']:.3f})"
            cpu = cpu_ms = ""
            if "cpu_ratio" in d:
                cpu = f"{d['cpu_ratio']:.3f}"
                cpu_ms = f"{d['ours_cpu_ms']:.3f} / {d['theirs_cpu_ms']:.3f}"
            row = (f"| {series} | {d['ratio']:.3f} | {d['ours_ms']:.2f} / {d['theirs_ms']:.2f} "
                   f"| {cpu} | {cpu_ms} | {rec} | {side} |")
            if before:
                b = before["series"].get(series)
                row += f" {b['ratio']:.3f} |" if b else " |"
            lines.append(row)
        lines += [""] + DISK_NOTES
        lines += self.peer_lines()
        if self.disk_notes:
            lines += [""] + self.disk_notes
        return lines

    def peer_lines(self):
        """The peers' table: each one's time per delivery and its ratio to
        gulpit in the same rounds; and the sync each one makes."""
        names = [name for _, name, _ in PEERS
                 if any(name in d.get("peers", {}) for d in self.disk.values())]
        if not names:
            return []
        lines = ["", "The agents an operator would use instead, each configured for plain mbox "
                 "delivery with a sync, in the same rounds as gulpit and the floor (given the "
                 "message as the transport hands it over, into a mailbox of their own, or all "
                 "into the one mailbox with the senders): ms per delivery, and in brackets "
                 "the ratio peer / gulpit of wall-clock time, then of CPU time:", "",
                 "| series | gulpit ms | " + " | ".join(names) + " |",
                 "|---|---|" + "---|" * len(names)]
        for series, d in self.disk.items():
            if "peers" not in d:
                continue
            cells = []
            for name in names:
                p = d["peers"].get(name)
                cells.append(f"{p['ms']:.2f} ({p['ratio']:.2f}×, CPU {p['cpu_ratio']:.2f}×)"
                             if p else "")
            lines.append(f"| {series} | {d['ours_ms']:.2f} | " + " | ".join(cells) + " |")
        if self.peer_sync_calls:
            lines += ["", "What each one syncs in one delivery of 4 KiB (strace -f of the "
                      "sync calls, the file named by its descriptor): "
                      + "; ".join(f"{name}: " + (", ".join(calls) if calls else "no sync call")
                                  for name, calls in self.peer_sync_calls) + ".",
                      "procmail, maildrop and dovecot-lda also take a dot lock (MAILBOX.lock) "
                      "beside their fcntl lock; dovecot-lda writes its index files unsynced "
                      "and runs its configuration reader (doveconf) before each delivery, as "
                      "it does when a transport starts it."]
        return lines

    # --- the size series' report ---------------------------------------------

    def commit(self):
        """The commit of the tree measured, marked when its files differ from
        it (its results aside)."""
        top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        r = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h, committed %ci"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return "unknown (no git)"
        head = r.stdout.strip()
        code = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h", "--", "gulpit",
                               "mailbox", "os"], capture_output=True, text=True).stdout.strip()
        if code:
            head += f" (gulpit's code as of {code})"
        dirty = subprocess.run(["git", "-C", top, "status", "--porcelain",
                                "--untracked-files=no", "--", ".", ":!bench/results"],
                               capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")

    def sizes_lines(self):
        """The size series' section of the report, between its markers (a run
        of that series alone puts it into the report in place of the last)."""
        peers = [name for _, name, _ in PEERS
                 if any(name in d["peers"] for s in self.sizes.values() for d in s.values())]
        lines = [SIZES_BEGIN, "", "## Real disks by message size", "",
                 f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
                 f"- machine: {self.cpu_name()}, {os.cpu_count()} cores, "
                 f"{platform.system()} {platform.release()}",
                 f"- build measured: {self.commit_measured}",
                 "- load average (1, 5, 15 min) of the shared machine: "
                 + ", ".join(f"{v:.2f}" for v in self.load_before) + " at the start, "
                 + ", ".join(f"{v:.2f}" for v in os.getloadavg()) + " at the end",
                 f"- the series took {self.sizes_seconds:.0f} s "
                 f"(`bench/run --parts sizes`; `--sizes 1M,64M` runs some sizes only)", "",
                 "One delivery of each size, one process per delivery, each contender into a "
                 "mailbox of its own that holds one old message at the start of a round; every "
                 "contender's deliveries in blocks that take turns, `sync -f` before each block; "
                 "a ratio is the median over the rounds of the per-round ratio of the two "
                 "contenders' times. The floor (append+fsync, bench/append.c) opens the mailbox "
                 "for appending, writes gulpit's bytes (its line ends already converted), fsyncs "
                 "and closes. The floor with gulpit's calls (bench/append.c --calls) makes, in "
                 "order, the calls that a delivery of this build made on the mailbox at that "
                 "size, read from strace (counted below): the opens, the lock, the reads, every "
                 "state set, write and sync, of the same lengths, without gulpit's start, the "
                 "text's conversion or the digests. The peers (procmail, maildrop, dovecot-lda, "
                 "set up as in the disk series) are given the message as the transport hands it "
                 "over. The targets: gulpit / floor at most 1.15 at 1, 4, 16 and 64 MiB, and at "
                 "4 and 64 KiB no dearer than in the last disk series (1.06–1.14: at most 1.14)."]
        for label, by_size in self.sizes.items():
            lines += ["", f"{label}:", "",
                      "| size | gulpit / floor | target | met | gulpit / floor with gulpit's calls "
                      "| floor with gulpit's calls / floor | CPU time, gulpit / floor | "
                      + "".join(f"{p} / floor | " for p in peers)
                      + "ms per delivery, gulpit / floor | rounds × blocks × deliveries |",
                      "|---" * (9 + len(peers)) + "|"]
            for size, d in by_size.items():
                target, limit = size_target(size)
                met = "–" if limit is None else "yes" if d["ratio"] <= limit else "**no**"
                own = (f"{d['own_ratio']:.3f} | {d['own_floor_ratio']:.3f}"
                       if "own_ratio" in d else " | ")
                cells = "".join(f"{d['peers'][p]:.2f} | " if p in d["peers"] else " | "
                                for p in peers)
                lines.append(f"| {human(size)} | {d['ratio']:.3f} | {target} | {met} | {own} "
                             f"| {d['cpu_ratio']:.3f} | {cells}"
                             f"{d['ms']['gulpit']:.2f} / {d['ms']['append+fsync']:.2f} "
                             f"| {d['rounds']} × {d['blocks']} × {d['each']} |")
        if self.sizes_calls:
            lines += ["", "The calls of one delivery on the mailbox (strace -f of this build; the "
                      "same on every disk measured), and the floor's replay of them traced the "
                      "same way:", "",
                      "| size | write | bytes written | fdatasync | fsync | fsetxattr | "
                      "fremovexattr | other calls on the mailbox | all calls of the run | "
                      "the floor's replay |", "|---" * 10 + "|"]
            syncs = ("fdatasync", "fsync", "fsetxattr", "fremovexattr")
            for size, by_label in self.sizes_calls.items():
                c = next(iter(by_label.values()))
                g, f = c["gulpit"], c["floor"]
                writes = sum(n for k, n in g.items() if k.startswith(("write", "pwrite")))
                fwrites = sum(n for k, n in f.items() if k.startswith(("write", "pwrite")))
                other = ", ".join(f"{k} {n}" for k, n in sorted(g.items())
                                  if not k.startswith(("write", "pwrite")) and k not in syncs)
                if f == g and c["floor_bytes"] == c["gulpit_bytes"]:
                    replay = f"the same {sum(f.values())} calls, the same bytes"
                else:
                    replay = (f"{fwrites} ({c['floor_bytes']:,} B), "
                              + ", ".join(str(f.get(k, 0)) for k in syncs) + "; differ: "
                              + ", ".join(f"{k} {g.get(k, 0)} against {f.get(k, 0)}"
                                          for k in sorted(set(f) | set(g))
                                          if f.get(k, 0) != g.get(k, 0)))
                if any(x["gulpit"] != c["gulpit"] for x in by_label.values()):
                    replay += " (the disks' counts differ: " + "; ".join(
                        f"{lb}: {x['gulpit']}" for lb, x in by_label.items()) + ")"
                if c["unreplayed"]:
                    replay += "; not replayed: " + ", ".join(
                        f"{k} {n}" for k, n in sorted(c["unreplayed"].items()))
                lines.append(f"| {human(size)} | {writes} | {c['gulpit_bytes']:,} | "
                             + " | ".join(str(g.get(k, 0)) for k in syncs)
                             + f" | {other} | {c['gulpit_all']} | {replay} |")
        if self.peak is not None:
            size, peak = self.peak
            lines += ["", f"Peak memory of gulpit delivering a {human(size)} message (bench/peak, "
                      f"on /dev/shm, median of {self.args.runs}): {peak:.1f} MiB; target at most "
                      f"16 MiB: {'met' if peak <= 16 else 'not met'}."]
        if self.sizes_notes:
            lines += [""] + self.sizes_notes
        return lines + ["", SIZES_END]

    def save_sizes(self):
        with open(os.path.join(self.args.out, "sizes.json"), "w") as f:
            json.dump({"date": time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()),
                       "build": self.commit_measured,
                       "series": {label: {str(s): d for s, d in by.items()}
                                  for label, by in self.sizes.items()},
                       "calls": {str(s): by for s, by in self.sizes_calls.items()},
                       "peak_mib": self.peak and self.peak[1]}, f, indent=1)
            f.write("\n")

    def splice_sizes(self):
        """The size series' section put into the report in place of the one
        there (or after it), the rest of the report kept."""
        os.makedirs(self.args.out, exist_ok=True)
        path = os.path.join(self.args.out, "report.md")
        text = open(path).read() if os.path.exists(path) else "# Benchmark report\n"
        section = "\n".join(self.sizes_lines())
        if SIZES_BEGIN in text and SIZES_END in text:
            head, rest = text.split(SIZES_BEGIN, 1)
            text = head + section + rest.split(SIZES_END, 1)[1]
        else:
            marker = "\n![throughput"
            if marker in text:
                head, tail = text.split(marker, 1)
                text = head.rstrip("\n") + "\n\n" + section + "\n" + marker + tail
            else:
                text = text.rstrip("\n") + "\n\n" + section + "\n"
        with open(path, "w") as f:
            f.write(text)
        self.save_sizes()
        print(f"report: {path} (the size series' section)")

    # --- report ------------------------------------------------------------

    def cpu_name(self):
        cpu = "unknown"
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        cpu = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        return cpu

    def machine(self):
        cpu = self.cpu_name()
        fs = subprocess.run(["stat", "-f", "-c", "%T", self.work], capture_output=True,
                            text=True).stdout.strip()
        return [
            f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
            f"- machine: {cpu}, {os.cpu_count()} cores, {platform.machine()}",
            f"- system: {platform.system()} {platform.release()}",
            f"- build measured: {self.commit_measured}",
            f"- work files: {'/dev/shm' if self.on_shm else tempfile.gettempdir()} ({fs})",
            f"- runs per figure: {self.args.runs}, alternated in one invocation",
            "- load average (1, 5, 15 min) of the shared machine: "
            + ", ".join(f"{v:.2f}" for v in self.load_before) + " at the start, "
            + ", ".join(f"{v:.2f}" for v in os.getloadavg()) + " at the end",
            "- build: the release preset, hardened (stack protector, fortified libc calls, "
            "stack-clash and control-flow protection, PIE, full RELRO); \"unhardened\" is the "
            "same build with MAILTOOLS_HARDENING=OFF",
        ]

    def write(self):
        out = self.args.out
        os.makedirs(out, exist_ok=True)
        lines = ["# Benchmark report", "",
                 "Medians over alternated runs; a ratio is the median of the per-round "
                 "ratios ours / theirs. Absolute times are for reference only; the "
                 "machine is shared and noisy.", ""]
        lines += self.machine()
        lines += ["", "| measure | ours | theirs | ratio | target | met |",
                  "|---|---|---|---|---|---|"]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        if self.startup:
            lines += self.startup_lines()
        if self.calls:
            lines += self.calls_lines()
        if self.gulpit_series:
            lines += ["", "Throughput of gulpit and its peers by message size (MiB/s, median):",
                      ""]
            lines += series_table("size", self.gulpit_series, human, lambda v: f"{v:.0f}")
        if self.seqfix_series:
            lines += ["", "Renumbering time by file count (ms, median):", ""]
            lines += series_table("files", self.seqfix_series, lambda c: f"{c:,}",
                                  lambda v: f"{v * 1000:.1f}")
        if self.disk or self.disk_notes:
            lines += self.disk_lines()
            self.save_disk()
        if self.sizes or self.sizes_notes:
            lines += [""] + self.sizes_lines()
            self.save_sizes()
        lines += ["", "![throughput, renumbering time and real-disk ratios](chart.png)", ""]
        with open(os.path.join(out, "report.md"), "w") as f:
            f.write("\n".join(lines))
        self.chart(out)
        print(f"report: {os.path.join(out, 'report.md')}")

    def chart(self, out):
        data = self.path("chart")
        os.makedirs(data, exist_ok=True)

        def plot_lines(prefix, series):
            """One data file and one gnuplot plot clause per tool."""
            clauses = []
            for tool, points in series.items():
                p = os.path.join(data, f"{prefix}-{tool.replace(' ', '_')}.dat")
                with open(p, "w") as f:
                    f.writelines(f"{x} {y}\n" for x, y in points)
                clauses.append(f"'{p}' using 1:2 with linespoints title '{tool}'")
            return clauses

        panels = []
        if self.gulpit_series:
            panels.append(f"""
set logscale xy
set title 'gulpit throughput by message size'
set xlabel 'message size (bytes)'
set ylabel 'MiB/s (median)'
plot {', '.join(plot_lines("g", self.gulpit_series))}
unset logscale""")
        if self.seqfix_series:
            panels.append(f"""
set logscale xy
set title 'renumbering time by file count'
set xlabel 'files'
set ylabel 'seconds (median)'
plot {', '.join(plot_lines("s", self.seqfix_series))}
unset logscale""")
        if self.disk:
            # One bar per series and design: the ratio to the floor.
            before = {}
            if self.args.before and os.path.exists(self.args.before):
                with open(self.args.before) as f:
                    before = json.load(f)["series"]
            before = {k: v for k, v in before.items() if k in self.disk}
            if any("side_ratio" in d for d in self.disk.values()):
                before = {k: {"ratio": d["side_ratio"]} for k, d in self.disk.items()
                          if "side_ratio" in d}
            p = os.path.join(data, "disk.dat")
            with open(p, "w") as f:
                for series, d in self.disk.items():
                    b = d.get("side_ratio", before.get(series, {}).get("ratio", "NaN"))
                    label = short_label(series)
                    f.write(f'"{label}" {b} {d["ratio"]}\n')
            panels.append(f"""
set title 'real disks: ratio to the floor (append+fsync)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -45 left font ',9'
set bmargin 6
set yrange [0:1.8]
set key top left horizontal
set ylabel 'ratio (median of rounds)'
unset xlabel
set arrow from graph 0, first 1.05 to graph 1, first 1.05 nohead dt 2
plot {"'" + p + "' using 2:xtic(1) title 'side-file design', '' using 3" if before
       else "'" + p + "' using 3:xtic(1)"} title 'this build'""")
        script = f"""
set terminal pngcairo size {600 * len(panels)},520 noenhanced
set output '{os.path.join(out, "chart.png")}'
set multiplot layout 1,{len(panels)}
set grid
set key top left
{"".join(panels)}
unset multiplot
"""
        r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if r.returncode != 0:
            # The png terminal of gnuplot-nox when cairo is missing.
            r = subprocess.run(["gnuplot"], input=script.replace("pngcairo", "png"),
                               text=True, capture_output=True)
        if r.returncode != 0:
            sys.exit("bench: gnuplot failed: " + r.stderr)

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True,
                   help="folder with gulpit, seqfix, empty, floor, append, nosync.so, peak, and "
                   "unhardened/gulpit, seqfix")
    p.add_argument("--out", required=True, help="folder for report.md, chart.png, disk.json")
    p.add_argument("--quick", action="store_true", help="tiny sizes, one run (CI)")
    p.add_argument("--runs", type=int, help="runs per figure (at least 5 for a report)")
    p.add_argument("--parts", default="startup,gulpit,seqfix,disk,sizes",
                   help="which series to run, of startup, gulpit (with memory), seqfix, disk "
                   "(the real disks), sizes (the real disks by message size) and memory "
                   "(gulpit's peak on a 1 GiB message); sizes and memory alone rewrite only "
                   "their section of an existing report")
    p.add_argument("--sizes", dest="size_text", help="the size series' message sizes, e.g. 4K,1M,64M (all of "
                   + ",".join(human(s).replace(" ", "").replace("iB", "") for s in SIZES)
                   + " by default)")
    p.add_argument("--peer-senders", action="store_true",
                   help="run the peers in the senders' series too (slow: they sleep for "
                   "their dot locks)")
    p.add_argument("--before", default=os.path.join(os.path.dirname(__file__), "results",
                                                    "disk-side-file.json"),
                   help="real-disk figures of an earlier design, shown beside this build's")
    a = p.parse_args()
    runs = a.runs
    if a.quick:
        a.runs, a.sizes, a.counts = 1, [4096, 65536], [100, 1000]
        a.big_size, a.small_size, a.memory_size = 65536, 4096, 4 * MiB
        a.target_counts = [1000]
        a.disk_count, a.disk_runs, a.senders, a.sync_count = 20, 1, (4, 5), 1000
        a.disk_blocks, a.sync_runs = 2, 1
        a.startup_counts, a.startup_rounds, a.startup_block = 1, 2, 5
        # Two blocks' worth of the size series (one that syncs between its
        # blocks), once each.
        a.size_list = [4 << 10, 256 << 10]
        a.size_plan = lambda size: (1, 1, 1)
    else:
        a.runs = 5
        a.sizes = [4096, 64 * 1024, MiB, 16 * MiB, 256 * MiB]
        a.counts = [1000, 5000, 20000, 100000]
        a.big_size, a.small_size, a.memory_size = 256 * MiB, 4096, 1 << 30
        a.target_counts = [20000, 100000]
        a.disk_count, a.disk_runs, a.senders, a.sync_count = 200, 21, (16, 25), 20000
        a.disk_blocks, a.sync_runs = 8, 21
        a.startup_counts, a.startup_rounds, a.startup_block = 3, 21, 50
        a.size_list, a.size_plan = SIZES, size_plan
    if a.size_text:
        a.size_list = parse_sizes(a.size_text)
    a.image_mib = 512
    if runs:
        a.runs = runs
        a.size_plan = lambda size, plan=a.size_plan: (runs,) + plan(size)[1:]
        a.disk_runs = max(runs, a.disk_runs) if not a.quick else runs
    parts = set(a.parts.split(","))
    # Stopped from outside, it still unmounts its image and frees the loop
    # device (the finally blocks run on SystemExit, not on a bare SIGTERM).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped"))
    b = Bench(a)
    try:
        if "startup" in parts:
            b.bench_startup()
        if "gulpit" in parts:
            b.bench_gulpit()
        if "seqfix" in parts:
            b.bench_seqfix()
        if "disk" in parts:
            b.bench_disk()
        if "sizes" in parts:
            b.bench_sizes()
        if "memory" in parts and "gulpit" not in parts:
            b.bench_memory()
        if parts <= {"sizes", "memory"}:
            b.splice_sizes()
        else:
            b.write()
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
