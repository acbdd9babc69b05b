#!/usr/bin/env python3
"""Measures gulpit and seqfix side by side with the tools users would pick
instead, and writes a Markdown report and a chart.

Every figure is a median over several runs; every comparison is the median
of the ratios of runs alternated A B A B in this one invocation. Absolute
times are printed for reference only.

Called by bench/run, which builds the programs and installs the peers.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def spawn(argv, stdin=None, stdout=None, append=True, env=None, cwd=None):
    """Runs argv to its end; returns (seconds, peak RSS in KiB). The RSS is
    meaningful only when argv runs under bench/peak (see peak_of)."""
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
    return seconds, usage.ru_maxrss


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


def alternate(contenders, runs):
    """Runs each contender once per round, in turn, for `runs` rounds.
    A contender is (name, prepare, measure): prepare() sets up its input
    (not timed), measure() returns (seconds, rss). Returns name -> lists."""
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

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def row(self, measure, ours, theirs, r, target, limit, below=False):
        met = r < limit if below else r <= limit
        verdict = "–" if limit == float("inf") else "yes" if met else "**no**"
        self.rows.append((measure, ours, theirs, f"{r:.3f}", target, verdict))
        print(f"  {measure}: ours {ours}, theirs {theirs}, ratio {r:.3f} (target {target})",
              flush=True)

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
        # Peak memory on a huge message: constant whatever the size.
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
        self.rows.append((f"gulpit peak memory, {human(a.memory_size)} message",
                          f"{peak:.1f} MiB", "", "", "at most 8 MiB",
                          "yes" if peak <= 8 else "**no**"))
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

    # --- report ------------------------------------------------------------

    def machine(self):
        cpu = "unknown"
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        cpu = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        fs = subprocess.run(["stat", "-f", "-c", "%T", self.work], capture_output=True,
                            text=True).stdout.strip()
        return [
            f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
            f"- machine: {cpu}, {os.cpu_count()} cores, {platform.machine()}",
            f"- system: {platform.system()} {platform.release()}",
            f"- work files: {'/dev/shm' if self.on_shm else tempfile.gettempdir()} ({fs})",
            f"- runs per figure: {self.args.runs}, alternated in one invocation",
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
        lines += ["", "Throughput of gulpit and its peers by message size (MiB/s, median):", ""]
        lines += series_table("size", self.gulpit_series, human, lambda v: f"{v:.0f}")
        lines += ["", "Renumbering time by file count (ms, median):", ""]
        lines += series_table("files", self.seqfix_series, lambda c: f"{c:,}",
                              lambda v: f"{v * 1000:.1f}")
        lines += ["", "![throughput and renumbering time](chart.png)", ""]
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

        plots = plot_lines("g", self.gulpit_series)
        splots = plot_lines("s", self.seqfix_series)
        script = f"""
set terminal pngcairo size 1200,500 noenhanced
set output '{os.path.join(out, "chart.png")}'
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set title 'gulpit throughput by message size'
set xlabel 'message size (bytes)'
set ylabel 'MiB/s (median)'
plot {', '.join(plots)}
set title 'renumbering time by file count'
set xlabel 'files'
set ylabel 'seconds (median)'
plot {', '.join(splots)}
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
                   help="folder with gulpit, seqfix and floor, and unhardened/gulpit, seqfix")
    p.add_argument("--out", required=True, help="folder for report.md and chart.png")
    p.add_argument("--quick", action="store_true", help="tiny sizes, one run (CI)")
    p.add_argument("--runs", type=int, help="runs per figure (at least 5 for a report)")
    a = p.parse_args()
    runs = a.runs
    if a.quick:
        a.runs, a.sizes, a.counts = 1, [4096, 65536], [100, 1000]
        a.big_size, a.small_size, a.memory_size = 65536, 4096, 4 * MiB
        a.target_counts = [1000]
    else:
        a.runs = 5
        a.sizes = [4096, 64 * 1024, MiB, 16 * MiB, 256 * MiB]
        a.counts = [1000, 5000, 20000, 100000]
        a.big_size, a.small_size, a.memory_size = 256 * MiB, 4096, 1 << 30
        a.target_counts = [20000, 100000]
    if runs:
        a.runs = runs
    b = Bench(a)
    try:
        b.bench_gulpit()
        b.bench_seqfix()
        b.write()
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
