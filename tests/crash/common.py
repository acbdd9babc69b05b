"""What every group of the crash suite uses: running commands, the one loop
device and its images (Disk), programs held at a call (Held), the messages
and what a mailbox is expected to hold, and check(), which runs one case."""

import ctypes
import errno
import fcntl
import mmap
import os
import pathlib
import re
import select
import signal
import struct
import subprocess
import sys
import time
import traceback


ROOT = pathlib.Path(__file__).resolve().parents[2]
GULPIT = os.environ.get("CRASH_GULPIT", str(ROOT / "build/release/gulpit/gulpit"))
SEQFIX = os.environ.get("CRASH_SEQFIX", str(ROOT / "build/release/seqfix/seqfix"))
IN_CI = os.environ.get("CI") == "true"
WAIT = 20  # seconds any one event may take
# How much of a message's text gulpit reads before it takes the lock
# (gulpit/gulpit.h): a message longer than this is written in more than one
# write, the first of them what was read before the lock.
READ_AHEAD = 8 << 20
RECORD = "user.gulpit-undo"

# The file systems the cases run on, each with its image size and the mount
# options the option tables cover (label, options). One run of the suite
# works on one of them (CRASH_FS; run.py starts one run per file system).
#
# ext4: data=ordered with delayed allocation, without it, and data=journal.
# xfs: the smallest image mkfs.xfs makes (300 MB and more); defaults, and
#   wsync, which makes every namespace change and size change synchronous.
# btrfs: copy on write by default (a write lands in new blocks, the old ones
#   stay until a commit), and nodatacow, which writes file data in place as
#   ext4 does (and keeps no checksum of it).
FILESYSTEMS = {
    "ext4": {"mib": 32, "options": [("defaults", ""), ("nodelalloc", "nodelalloc"),
                                    ("data=journal", "data=journal")]},
    "xfs": {"mib": 320, "options": [("defaults", ""), ("wsync", "wsync")]},
    "btrfs": {"mib": 256, "options": [("defaults", ""), ("nodatacow", "nodatacow")]},
}
FS = os.environ.get("CRASH_FS", "ext4")
if FS not in FILESYSTEMS:
    raise SystemExit("crash suite: CRASH_FS=%s is none of %s" % (FS, ", ".join(FILESYSTEMS)))
IMAGE_MIB = FILESYSTEMS[FS]["mib"]

passed = []
failed = []


def say(text):
    print(text, flush=True)


def skip_or_fail(why):
    if IN_CI:
        say("crash suite: FAILED: " + why)
        sys.exit(1)
    say("crash suite: skipped: " + why)
    sys.exit(0)


# A command ended by one of these was most likely stopped with the suite (a
# Ctrl-C goes to the whole process group): the suite stops too, as a shell
# does, and releases what it took.
STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def run(argv, check=True, timeout=60, **kw):
    r = subprocess.run(argv, capture_output=True, timeout=timeout,
                       stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
    if -r.returncode in STOPPING:
        raise KeyboardInterrupt("%s ended by signal %d" % (argv[0], -r.returncode))
    if check and r.returncode != 0:
        raise RuntimeError("%s: status %d\n%s%s" % (" ".join(map(str, argv)), r.returncode,
                                                    r.stdout.decode(errors="replace"),
                                                    r.stderr.decode(errors="replace")))
    return r


class CaseFailed(AssertionError):
    pass


def expect(ok, text):
    if not ok:
        raise CaseFailed(text)


# --- The disk ----------------------------------------------------------------

class Disk:
    """One loop device for the whole run; each case writes a fresh file
    system (of the run's kind, FS) onto it. What it takes is noted before
    the command that takes it, and release() gives back whatever is there,
    so that a run stopped at any point (a signal, a failed command) leaves
    nothing behind."""

    def __init__(self, work):
        self.work = work
        self.backing = work / "disk.img"
        self.snapshot = work / "cut.img"
        self.mnt = work / "mnt"
        self.mnt.mkdir()
        self.templates = {}
        self.device = None
        self.mounted = False
        self.options = ""
        self.fs = FS
        self.journaled = True

    def attach(self):
        with open(self.backing, "wb") as f:
            f.truncate(IMAGE_MIB << 20)
        r = run(["losetup", "-f", "--show", str(self.backing)], check=False)
        if r.returncode != 0:
            skip_or_fail("no loop device (losetup -f: %s)" % r.stderr.decode().strip())
        self.device = r.stdout.decode().strip()

    def template(self, features):
        """A freshly made file system image with the given mkfs features
        (ext4's -O list; the other file systems take none)."""
        if features not in self.templates:
            path = self.work / ("template%d.img" % len(self.templates))
            with open(path, "wb") as f:
                f.truncate(IMAGE_MIB << 20)
            if self.fs == "ext4":
                # 4 KiB blocks as on a real disk; inodes enough for seqfix's
                # run; no lazy initialisation writing in the background.
                argv = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "8192",
                        "-E", "lazy_itable_init=0,lazy_journal_init=0"]
                if features:
                    argv += ["-O", features]
            elif self.fs == "xfs":
                argv = ["mkfs.xfs", "-q", "-f"]
            else:
                argv = ["mkfs.btrfs", "-q", "-f"]
            run(argv + [str(path)])
            # The zeros mkfs wrote (inode tables, the xfs log) as holes: the
            # same bytes, fewer to copy at each put and cut.
            run(["fallocate", "--dig-holes", str(path)])
            self.templates[features] = path
        return self.templates[features]

    def put(self, image):
        """The image's bytes onto the device: all of it discarded (the loop
        device punches holes in its backing file, which then read as
        zeros), then the image's data written at its offsets, with O_DIRECT
        (past the device's page cache, as dd oflag=direct writes), and
        synced."""
        fd = self.open_alone()
        buffer = mmap.mmap(-1, 1 << 20)  # aligned to a page, as O_DIRECT needs
        try:
            size = os.lseek(fd, 0, os.SEEK_END)
            try:
                fcntl.ioctl(fd, BLKDISCARD, struct.pack("QQ", 0, size))
                discarded = True
            except OSError:  # a backing file system that punches no holes
                discarded = False
            with open(image, "rb") as f:
                extents = data_extents(f.fileno()) if discarded else [(0, size)]
                for start, length in extents:
                    direct_copy(f.fileno(), fd, start, min(length, size - start), buffer)
            os.fsync(fd)
        finally:
            buffer.close()
            os.close(fd)

    def open_alone(self):
        """The device opened for writing, exclusively (O_EXCL: no file
        system holds it). A file system just unmounted may still hold it
        for a moment, which no event shows: the kernel lets a block device
        go after umount has returned (btrfs frees its devices in a worker;
        a write then fails with EBUSY, seen once in some 2,500 xfs cases),
        so a refusal is tried again, for at most 5 s."""
        for _ in range(500):
            try:
                return os.open(self.device, os.O_WRONLY | os.O_DIRECT | os.O_EXCL)
            except OSError as e:
                if e.errno != errno.EBUSY:
                    raise
            time.sleep(0.01)
        raise CaseFailed("%s: still held 5 s after its file system was unmounted" %
                         self.device)

    def fresh(self, options="", features=""):
        """A new, empty file system, mounted with the given options."""
        self.unmount()
        self.put(self.template(features))
        self.journaled = "^has_journal" not in features
        self.mount(options)

    def mount(self, options, fs=None):
        self.options = options
        fs = fs or self.fs
        # Commits only where a case makes them (an fsync, sync -f), never on
        # a timer halfway through a copy. xfs has no such interval: its log
        # is written when something forces it, or by its background worker
        # after 30 s, as the flusher writes file data after 30 s.
        interval = "commit=30," if fs == "btrfs" or (fs == "ext4" and self.journaled) else ""
        opts = interval + options
        self.mounted = True  # before: the mount may be made, and the command stopped
        run(["mount", "-t", fs, "-o", opts.rstrip(",") or "defaults", self.device, str(self.mnt)])

    def unmount(self):
        if self.mounted:
            if os.path.ismount(self.mnt):  # (a mount command that failed made none)
                run(["umount", str(self.mnt)])
            self.mounted = False

    def cut(self, *still_running):
        """The power goes now: the disk keeps what its backing file holds
        (what the file system has sent to the device so far). The programs
        still running die with the machine; the file system comes back from
        the copy, as a reboot finds it: onto the same device (the only one
        with that file system's identity, as after a reboot), then ext4's
        journal replayed by e2fsck, btrfs checked read-only (its log tree is
        replayed by the mount), xfs's log replayed by the mount."""
        sparse_copy(self.backing, self.snapshot)
        for p in still_running:
            p.kill()
        self.unmount()
        if self.fs == "ext4":
            r = run(["e2fsck", "-fy", str(self.snapshot)], check=False)
            # 0: clean, 1: errors corrected (a replayed journal counts).
            expect(r.returncode in (0, 1), "e2fsck -fy after the cut: status %d\n%s" %
                   (r.returncode, r.stdout.decode(errors="replace")))
        self.put(self.snapshot)
        if self.fs == "btrfs":
            r = run(["btrfs", "check", "--readonly", self.device], check=False)
            expect(r.returncode == 0, "btrfs check after the cut: status %d\n%s%s" % (
                r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")))
        self.mount(self.options)

    def release(self):
        """Unmounts whatever is mounted on the mount point (a stopped
        command may have left one on another), lazily when it is still in
        use, and detaches every loop device on the backing file, found by
        the file (the device's name may never have reached us); btrfs
        forgets the device first."""
        for _ in range(8):
            if not os.path.ismount(self.mnt):
                break
            r = run(["umount", str(self.mnt)], check=False)
            if r.returncode != 0:
                run(["umount", "-l", str(self.mnt)], check=False)
        self.mounted = False
        r = run(["losetup", "-n", "-O", "NAME", "-j", str(self.backing)], check=False)
        for device in set(r.stdout.decode().split()) | ({self.device} if self.device else set()):
            if self.fs == "btrfs":
                run(["btrfs", "device", "scan", "--forget", device], check=False)
            run(["losetup", "-d", device], check=False)
        self.device = None


BLKDISCARD = 0x1277  # _IO(0x12, 119)


def data_extents(fd):
    """(start, length) of each stretch of data in the file, holes left out."""
    size = os.fstat(fd).st_size
    extents, at = [], 0
    for _ in range(1 << 20):
        try:
            start = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:  # ENXIO: no data after `at`
            break
        end = os.lseek(fd, start, os.SEEK_HOLE)
        extents.append((start, end - start))
        at = end
        if at >= size:
            break
    return extents


def copy_range(src, dst, start, length):
    done = 0
    for _ in range(1 << 20):
        if done >= length:
            break
        want = min(1 << 20, length - done)
        chunk = os.pread(src, want, start + done) or b"\0" * want  # past its end: zeros
        written = os.pwrite(dst, chunk, start + done)
        done += written


def direct_copy(src, dst, start, length, buffer):
    """copy_range to a descriptor opened with O_DIRECT: through an aligned
    buffer, in whole 4 KiB blocks (extents of the images begin and end on
    them; past the image's end, zeros)."""
    expect(start % 4096 == 0, "an image's data begins inside a block (%d)" % start)
    done = 0
    for _ in range(1 << 20):
        if done >= length:
            break
        want = min(len(buffer), -(-(length - done) // 4096) * 4096)
        view = memoryview(buffer)[:want]
        got = os.preadv(src, [view], start + done)
        view[got:] = bytes(want - got)
        written = os.pwritev(dst, [view], start + done)
        view.release()
        expect(written > 0, "nothing written to the device at %d" % (start + done))
        done += written


def sparse_copy(source, target):
    """A copy of the file with its holes kept (the data between them read
    at once, each stretch in one pass)."""
    fd = os.open(source, os.O_RDONLY)
    try:
        out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.ftruncate(out, os.fstat(fd).st_size)
            for start, length in data_extents(fd):
                copy_range(fd, out, start, length)
        finally:
            os.close(out)
    finally:
        os.close(fd)


def sync_fs(path):
    run(["sync", "-f", str(path)])


libc = ctypes.CDLL(None, use_errno=True)
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64,
                                 ctypes.c_uint]
SYNC_FILE_RANGE_ALL = 1 | 2 | 4  # wait before, write, wait after


def write_back(path, length):
    """The first `length` bytes of the file go to the disk, as the kernel's
    flusher would write them."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.sync_file_range(fd, 0, length, SYNC_FILE_RANGE_ALL) != 0:
            raise OSError(ctypes.get_errno(), "sync_file_range " + str(path))
    finally:
        os.close(fd)


def write_back_range(path, start, length):
    """The bytes start..start+length of the file go to the disk, as the
    kernel's flusher would write them."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.sync_file_range(fd, start, length, SYNC_FILE_RANGE_ALL) != 0:
            raise OSError(ctypes.get_errno(), "sync_file_range " + str(path))
    finally:
        os.close(fd)


def commit_journal(dir_path):
    """A journal commit, as any program's fsync on the same file system
    makes one: the metadata so far goes to the disk, file data of other
    files only where it was written back. (On xfs likewise: the fsync
    forces the log up to now. On btrfs the mailbox's attribute goes with
    it, but its size on the disk stays where its last sync left it, even
    over blocks written back; measured, also with a commit of its own
    (BTRFS_IOC_START_SYNC) after waiting for the written blocks: there the
    blocks written back never show.)"""
    fd = os.open(os.path.join(dir_path, "other-file"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                 0o600)
    try:
        os.write(fd, b"x")
        os.fsync(fd)
    finally:
        os.close(fd)


# --- Held programs ------------------------------------------------------------

HOLD_LIB = None  # built at start
LIVE = set()  # programs started and not yet ended, ended at the run's end


class Held:
    """A program started under the hold library: trace=True reports every
    step; hold=N or hold="CALL:N" stops it before that step. lib and wait
    (seconds any one event may take) default to this suite's; the GlusterFS
    group passes its own. A delivery runs without its guardian (its fork
    fails) unless guard=True: a kill then leaves what the undo record alone
    covers, as a kill of both or a power cut does. session=True starts it
    in a session (and process group) of its own, as a transport does."""

    def __init__(self, argv, stdin_path=None, hold=None, trace=False, stdout_path=None,
                 lib=None, wait=None, guard=False, session=False):
        self.wait = wait or WAIT
        report_r, report_w = os.pipe()
        go_r, go_w = os.pipe()
        env = dict(os.environ, LD_PRELOAD=lib or HOLD_LIB, CRASH_REPORT_FD=str(report_w),
                   CRASH_GO_FD=str(go_r))
        if trace:
            env["CRASH_TRACE"] = "1"
        if hold is not None:
            env["CRASH_HOLD"] = str(hold)
        if guard:
            env.pop("CRASH_NO_GUARD", None)
        else:
            env["CRASH_NO_GUARD"] = "1"
        self.out_path = stdout_path
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        out = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
        try:
            self.p = subprocess.Popen([str(a) for a in argv], stdin=stdin, stdout=out,
                                      stderr=subprocess.STDOUT, env=env,
                                      pass_fds=(report_w, go_r), start_new_session=session)
        finally:
            if stdin_path:
                stdin.close()
            if stdout_path:
                out.close()
            os.close(report_w)
            os.close(go_r)
        LIVE.add(self)
        self.report = report_r
        self.go = go_w
        self.buffer = b""
        self.lines = []
        self.eof = False
        self.output = b""
        self.status = None

    def _more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.report], [], [], left)
        if not ready:
            return False
        data = os.read(self.report, 65536)
        if not data:
            self.eof = True
            return True
        self.buffer += data
        *whole, self.buffer = self.buffer.split(b"\n")
        self.lines += [w.decode(errors="replace") for w in whole]
        return True

    def wait_held(self):
        """Waits for the hold to begin; returns its line."""
        deadline = time.monotonic() + self.wait
        seen = 0
        for _ in range(100000):
            for line in self.lines[seen:]:
                if line.startswith("held "):
                    return line
            seen = len(self.lines)
            if self.eof or not self._more(deadline):
                break
        self.kill()
        raise CaseFailed("the program never reached its hold (status %s): %s" %
                         (self.status, self.output.decode(errors="replace")))

    def go_on(self):
        try:
            os.write(self.go, b"g")
        except BrokenPipeError:
            pass  # it has ended already (a signal's handler)

    def finish(self):
        """Lets it run to its end; returns (status, output)."""
        try:
            os.close(self.go)
        except OSError:
            pass
        deadline = time.monotonic() + self.wait
        for _ in range(100000):
            if self.eof or not self._more(deadline):
                break
        try:
            out, _ = self.p.communicate(timeout=self.wait)
        except subprocess.TimeoutExpired:
            self.kill()
            raise CaseFailed("the program did not end within %ds" % self.wait)
        self._closed()
        self.output = out or (pathlib.Path(self.out_path).read_bytes() if self.out_path else b"")
        self.status = self.p.returncode
        return self.status, self.output.decode(errors="replace")

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        try:
            self.p.communicate(timeout=self.wait)
        except subprocess.TimeoutExpired:
            pass
        self.status = self.p.returncode
        self._closed()

    def _closed(self):
        LIVE.discard(self)
        for fd in (self.report, self.go):
            try:
                os.close(fd)
            except OSError:
                pass

    def steps(self):
        return [line.split(" ", 2)[2] for line in self.lines if line.startswith("step ")]


def gulpit(box, message, hold=None, trace=False, guard=False, session=False):
    return Held([GULPIT, str(box)], stdin_path=message, hold=hold, trace=trace, guard=guard,
                session=session)


def deliver(box, message):
    """A delivery that must succeed."""
    status, out = gulpit(box, message).finish()
    expect(status == 0 and out == "", "gulpit %s: status %s, %r" % (box, status, out))


def trace_delivery(box, message):
    """The steps a delivery takes (each "CALL DETAIL"), the last one its exit."""
    h = gulpit(box, message, trace=True)
    status, out = h.finish()
    expect(status == 0, "traced delivery: status %s, %r" % (status, out))
    return h.steps()


# --- Messages and mailboxes ----------------------------------------------------

class Messages:
    """Messages of given sizes, and the bytes a delivery adds for each, taken
    from a delivery into an empty mailbox outside the image."""

    def __init__(self, work):
        self.dir = work / "messages"
        self.dir.mkdir()
        self.added = {}

    def make(self, name, size, called=None):
        """Message `name` of about `size` bytes, its lines naming it as
        `called` (by default `name`)."""
        called = called or name
        lines = ["From: sender-%s@example.org\n" % called, "Subject: message %s\n" % called,
                 "\n"]
        n = 0
        total = sum(map(len, lines))
        while total < size:
            line = "line %d of message %s, some text to fill it\n" % (n, called)
            lines.append(line)
            total += len(line)
            n += 1
        path = self.dir / name
        path.write_text("".join(lines))
        ref = self.dir / (name + ".delivered")
        deliver(ref, path)
        self.added[name] = ref.read_bytes()
        return path

    def of(self, *names):
        return b"".join(self.added[n] for n in names)


def describe(data, known):
    """The bytes as the concatenation of known messages, where they are one."""
    out = []
    rest = data
    for _ in range(len(known) + 2):
        if not rest:
            return "+".join(out) or "(empty)"
        for name, b in known.items():
            if rest.startswith(b):
                out.append(name)
                rest = rest[len(b):]
                break
        else:
            out.append("%d other bytes" % len(rest))
            return "+".join(out)
    return "+".join(out) + "..."


def expect_one_of(box, candidates, msgs, when):
    """The mailbox holds exactly one of the candidate sequences of
    messages."""
    data = box.read_bytes() if box.exists() else None
    wanted = [msgs.of(*c) for c in candidates]
    expect(data in wanted, "%s: the mailbox holds %s; expected %s" % (
        when, "nothing" if data is None else describe(data, msgs.added),
        " or ".join("+".join(c) or "(empty)" for c in candidates)))


# --- Cases ----------------------------------------------------------------------

def check(name, function):
    name = "%s: %s" % (FS, name)
    started = time.monotonic()
    try:
        function()
    except Exception as e:  # every failure of a case is reported the same way
        failed.append(name)
        say("FAIL %s (%.1fs): %s" % (name, time.monotonic() - started, e))
        if not isinstance(e, AssertionError):
            traceback.print_exc(file=sys.stdout)
        # A program the case left held would keep the mount busy, and fail
        # every case after it.
        for h in list(LIVE):
            h.kill()
        return
    passed.append(name)
    say("ok   %s (%.1fs)" % (name, time.monotonic() - started))


OPTIONS = FILESYSTEMS[FS]["options"]


def new_spool(disk, msgs):
    """A spool on a fresh file system with a mailbox holding message "old",
    delivered and on the disk."""
    spool = disk.mnt / "spool"
    spool.mkdir()
    box = spool / "box"
    deliver(box, msgs.path["old"])
    sync_fs(disk.mnt)
    return box


def step_index(steps, call, name):
    """The 1-based number of the first step CALL on the named file."""
    for i, s in enumerate(steps, 1):
        parts = s.split(" ")
        if parts[0] == call and len(parts) > 1 and parts[1] == name:
            return i
    raise CaseFailed("no %s of %s among the steps: %s" % (call, name, steps))


STEPS = {}


def plain_steps(disk, msgs, options, message="a"):
    """The steps of a delivery of a message into a mailbox holding "old", on
    a file system mounted with the given options."""
    if (options, message) not in STEPS:
        disk.fresh(options)
        STEPS[options, message] = trace_delivery(new_spool(disk, msgs), msgs.path[message])
    return STEPS[options, message]


def board_appends(box, text):
    """Another program appends to the mailbox as a well-behaved writer
    does: under a classic fcntl lock on the whole file, then synced."""
    fd = os.open(box, os.O_WRONLY | os.O_APPEND)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        os.write(fd, text)
        os.fsync(fd)
    finally:
        os.close(fd)


def record_of(box):
    try:
        return os.getxattr(box, RECORD)
    except OSError:
        return None


NOTICE = b"From board: a notice the board appended under the lock\r\n\r\n"


# --- The undo record against another program's text --------------------------

KIND_NAMES = {ord("w"): "writing", ord("c"): "complete", ord("m"): "moving"}


def parse_state(value):
    """The fields of a record in a layout gulpit writes ("gU4" for its
    deliveries, "gU3" for a settle's moves and cuts), or None."""
    if value is None:
        return None
    if value.startswith(b"gU4") and len(value) >= 48:
        start, begun = struct.unpack_from("<QQ", value, 8)
        length, = struct.unpack_from("<I", value, 24)
        check, = struct.unpack_from("<Q", value, 40)
        return {"kind": chr(value[3]), "start": start, "begun": begun, "length": length,
                "check": check}
    if len(value) != 60 or not value.startswith(b"gU3"):
        return None
    start, begun = struct.unpack_from("<QQ", value, 8)
    length, = struct.unpack_from("<I", value, 24)
    check, = struct.unpack_from("<Q", value, 44)
    return {"kind": chr(value[3]), "start": start, "begun": begun, "length": length,
            "check": check}


def short_step(step):
    """A step as a case's name shows it: a record's state by its kind."""
    m = re.match(r"fsetxattr (\S+) user\.gulpit-undo=0x67553[34]([0-9a-f]{2})", step)
    if m:
        return "fsetxattr %s (%s)" % (m.group(1), KIND_NAMES.get(int(m.group(2), 16), "?"))
    return " ".join(step.split(" ")[:5])


# Conditions that have been faults of the code, said beside a failure they
# explain (the case still fails):
#
# A record that a power cut left, whose write's first bytes up to the next
# 4 KiB page never reached the disk (the page the write shares with the
# one before it, which the file system had written already) while the
# write's later pages did: were HEAD a digest of the write's first 4 KiB
# (it begins at the first page boundary inside the write), it would find no
# match at BEGUN, and the write's bytes, NULs and all, would be taken for
# another program's text and kept.
HEAD_PAGE_LOST = "a write's first page NUL after a power cut, its later pages there"
# A move killed after its final cut (before its fsync or the record's
# removal), then the board appends at least as many bytes as the gap: the
# moving state, all of it moved, is found intact and resumed, and the
# board's new text is taken in and moved down over its own first bytes.
MOVE_CUT_RESUMED = "a finished move's state found after its cut"
# The power cut during a move: its pieces are synced with fdatasync, which
# does not put the moving state (an attribute) on the disk, so the killed
# delivery's writing state comes back over pieces already moved; it claims
# nothing, and part of the board's text is there twice.
MOVE_STATE_LOST = "the moving state not on the disk before its pieces"


def diagnose(box, record):
    """What a failing case found, when it is one of the conditions above."""
    st = parse_state(record)
    if st is None or not box.exists():
        return ""
    if st["kind"] == "m" and st["check"] == st["length"]:
        return " [%s: state m, all %d bytes moved, the file %d bytes]" % (
            MOVE_CUT_RESUMED, st["length"], box.stat().st_size)
    if st["kind"] not in "wc":
        return ""
    begun, end = st["begun"], st["begun"] + st["length"]
    page_end = min(end, (begun // 4096 + 1) * 4096)
    with open(box, "rb") as f:
        f.seek(begun)
        first = f.read(page_end - begun)
        rest = f.read(max(0, end - page_end))
    if first and first.count(0) == len(first) and rest and rest.count(0) < len(rest):
        return (" [%s: state %s, BEGUN %d: bytes %d..%d NUL, the write's %d bytes after them "
                "on the disk]" % (HEAD_PAGE_LOST, st["kind"], begun, begun, page_end, len(rest)))
    return ""


