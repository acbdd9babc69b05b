"""A GlusterFS volume of this run's own, mounted twice as two mail hosts.

Three bricks on xfs images on loop devices, one replica-3 volume, glusterd
and its brick processes in one network namespace, each of the two FUSE
clients in another; the three are joined by a bridge in a fourth namespace,
on addresses that exist only inside these namespaces. Every name made here
carries the run's tag (the namespaces, the volume, the work directory);
close() undoes all of it by pid and by those names, whatever failed before.
"""

import os
import pathlib
import re
import signal
import subprocess
import time

SUBNET = "10.213.0"  # inside the run's namespaces only
WAIT = 30  # seconds any one step may take
IMAGE_MIB = 320  # the smallest xfs that mkfs.xfs makes

# The client settings for a spool shared by several hosts: no attribute,
# entry or negative look-up cached in the kernel, and none of the client's
# caching translators, so that a size or a name read under the lock is the
# one on the bricks (docs/operators.md, "A spool shared by several hosts").
MOUNT_OPTIONS = ["--attribute-timeout=0", "--entry-timeout=0", "--negative-timeout=0"]
VOLUME_OPTIONS = [
    ("performance.write-behind", "off"),
    ("performance.stat-prefetch", "off"),
    ("performance.quick-read", "off"),
    ("performance.io-cache", "off"),
    ("performance.read-ahead", "off"),
    ("performance.readdir-ahead", "off"),
    ("performance.open-behind", "off"),
    ("performance.nl-cache", "off"),
]
# GLUSTER_SETTINGS measures what each part of them does: "coherent" (the
# default: both), "timeouts" (the mount options alone), "translators" (the
# volume options alone), "mdcache" (the mount options and stat-prefetch
# off, the least that passed), "default" (Gluster's own defaults).
SETTINGS = os.environ.get("GLUSTER_SETTINGS", "coherent")
if SETTINGS == "mdcache":
    VOLUME_OPTIONS = [("performance.stat-prefetch", "off")]
elif SETTINGS not in ("coherent", "timeouts", "translators", "default"):
    raise SystemExit("GLUSTER_SETTINGS: coherent, timeouts, translators, mdcache or default")
if SETTINGS in ("translators", "default"):
    MOUNT_OPTIONS = []
if SETTINGS in ("timeouts", "default"):
    VOLUME_OPTIONS = []


def run(argv, check=True, timeout=WAIT, **kw):
    r = subprocess.run([str(a) for a in argv], capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: status %d\n%s%s" % (" ".join(map(str, argv)), r.returncode,
                                                    r.stdout.decode(errors="replace"),
                                                    r.stderr.decode(errors="replace")))
    return r


def wait_for(what, test, limit=WAIT):
    """Polls test() (a file system or a daemon coming up: there is no event
    to wait on) every 50 ms, at most `limit` seconds."""
    deadline = time.monotonic() + limit
    for _ in range(int(limit / 0.05) + 1):
        if test():
            return
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    raise RuntimeError("%s: not within %ds" % (what, limit))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended: it only waits to be reaped by its parent.
    try:
        return pathlib.Path("/proc/%d/stat" % pid).read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def read_pid(path):
    try:
        return int(pathlib.Path(path).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


class Cluster:
    def __init__(self, work):
        self.work = pathlib.Path(work)
        self.tag = "wgl%d" % os.getpid()
        self.volume = self.tag
        self.loops = []
        self.bricks = []
        self.namespaces = []
        self.mounts = {}  # host (or "host-default"): mount point
        self.brick_dirs = ["brick"]  # each volume's directory on every brick image
        self.client_pid = {}  # host: pidfile
        self.gd = self.work / "glusterd"
        self.run_dir = self.work / "run"
        self.logs = self.work / "log"
        self.server = SUBNET + ".1"

    # --- Set-up ---------------------------------------------------------------

    def ns(self, name):
        return "%s-%s" % (self.tag, name)

    def in_ns(self, name, argv, **kw):
        return run(["nsenter", "--net=/run/netns/" + self.ns(name)] + list(argv), **kw)

    def cli(self, *args, check=True):
        return self.in_ns("srv", ["gluster", "--mode=script", "--glusterd-sock=%s" % self.sock,
                                  "--log-file=%s" % (self.logs / "cli.log")] + list(args),
                          check=check, timeout=120)

    @property
    def sock(self):
        return self.work / "glusterd.socket"

    def start(self):
        self.logs.mkdir(parents=True)
        for i in (1, 2, 3):
            image = self.work / ("brick%d.img" % i)
            with open(image, "wb") as f:
                f.truncate(IMAGE_MIB << 20)
            run(["mkfs.xfs", "-q", "-f", "-i", "size=512", image], timeout=120)
            loop = run(["losetup", "-f", "--show", image]).stdout.decode().strip()
            self.loops.append(loop)
            mnt = self.work / ("b%d" % i)
            mnt.mkdir()
            run(["mount", "-t", "xfs", loop, mnt])
            self.bricks.append(mnt)
            (mnt / "brick").mkdir()
        for name in ("sw", "srv", "a", "b"):
            run(["ip", "netns", "add", self.ns(name)])
            self.namespaces.append(self.ns(name))
        run(["ip", "-n", self.ns("sw"), "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.ns("sw"), "link", "set", "br0", "up"])
        for k, name in enumerate(("srv", "a", "b"), 1):
            run(["ip", "link", "add", "p" + name, "netns", self.ns("sw"), "type", "veth",
                 "peer", "name", "eth0", "netns", self.ns(name)])
            run(["ip", "-n", self.ns("sw"), "link", "set", "p" + name, "master", "br0", "up"])
            run(["ip", "-n", self.ns(name), "addr", "add", "%s.%d/24" % (SUBNET, k), "dev", "eth0"])
            run(["ip", "-n", self.ns(name), "link", "set", "eth0", "up"])
            run(["ip", "-n", self.ns(name), "link", "set", "lo", "up"])
        self.gd.mkdir()
        self.run_dir.mkdir()
        vol = pathlib.Path("/etc/glusterfs/glusterd.vol").read_text()
        vol = vol.replace("/var/lib/glusterd", str(self.gd))
        vol = vol.replace("end-volume", "\n".join([
            "    option transport.socket.bind-address %s" % self.server,
            "    option transport.address-family inet",
            "    option glusterd-sockfile %s" % self.sock,
            "    option run-directory %s" % self.run_dir,
            "end-volume"]))
        (self.work / "glusterd.vol").write_text(vol)
        self.in_ns("srv", ["glusterd", "-f", self.work / "glusterd.vol",
                           "-p", self.work / "glusterd.pid", "-l", self.logs / "glusterd.log"])
        wait_for("glusterd", lambda: self.cli("volume", "list", check=False).returncode == 0)
        self.cli("volume", "create", self.volume, "replica", "3",
                 *["%s:%s/brick" % (self.server, b) for b in self.bricks], "force")
        for key, value in VOLUME_OPTIONS:
            self.cli("volume", "set", self.volume, key, value)
        self.cli("volume", "start", self.volume)
        for host in ("a", "b"):
            self.mount(host)

    def mount(self, host, volume=None, options=None):
        """Mounts the volume (or `volume`, with `options` instead of the
        shared spool's) on `host`'s client, in its namespace."""
        key = host if volume is None else "%s-%s" % (host, volume)
        mnt = self.work / ("host-" + key)
        mnt.mkdir(exist_ok=True)
        pidfile = self.work / ("client-%s.pid" % key)
        self.client_pid[key] = pidfile
        self.in_ns(host, ["glusterfs", "--volfile-server=" + self.server,
                          "--volfile-id=" + (volume or self.volume), "-p", pidfile,
                          "-l", self.logs / ("client-%s.log" % key)] +
                   (MOUNT_OPTIONS if options is None else options) + [mnt])
        wait_for("the mount on host " + key, lambda: os.path.ismount(mnt))
        self.mounts[key] = mnt
        return mnt

    def default_volume(self):
        """A second replica-3 volume on the same bricks with Gluster's own
        client settings (none of the shared spool's), mounted on both
        hosts: {host: mount point}. Undone by close() with the rest."""
        name = self.volume + "-default"
        self.brick_dirs.append("default")
        for b in self.bricks:
            (b / "default").mkdir()
        self.cli("volume", "create", name, "replica", "3",
                 *["%s:%s/default" % (self.server, b) for b in self.bricks], "force")
        self.cli("volume", "start", name)
        return {h: self.mount(h, name, []) for h in ("a", "b")}

    # --- Faults ----------------------------------------------------------------

    def brick_pids(self):
        """{brick number: pid} of the brick processes running now."""
        pids = {}
        for i, b in enumerate(self.bricks, 1):
            for f in self.run_dir.glob("vols/%s/*%s-brick.pid" % (self.volume, b.name)):
                pid = read_pid(f)
                if pid and pid_alive(pid):
                    pids[i] = pid
        return pids

    def kill_brick(self, i):
        pid = self.brick_pids()[i]
        os.kill(pid, signal.SIGKILL)
        wait_for("brick %d's end" % i, lambda: not pid_alive(pid))

    def restart_bricks(self):
        self.cli("volume", "start", self.volume, "force")
        wait_for("the bricks", lambda: len(self.brick_pids()) == 3)

    def kill_client(self, host):
        pid = read_pid(self.client_pid[host])
        os.kill(pid, signal.SIGKILL)
        wait_for("client %s's end" % host, lambda: not pid_alive(pid))
        run(["umount", "-l", self.mounts[host]])

    def heal(self):
        """Asks the self-heal daemon to heal what a brick missed now."""
        self.cli("volume", "heal", self.volume, check=False)

    def granted_locks(self):
        """What each brick's locks translator has granted (a statedump):
        for a failure that waited on the lock, the holders, by pid."""
        dump = self.work / "dump"
        dump.mkdir(exist_ok=True)
        for old in dump.iterdir():
            old.unlink()
        self.cli("volume", "set", self.volume, "server.statedump-path", dump, check=False)
        self.cli("volume", "statedump", self.volume, "all", check=False)
        lines = []
        try:
            wait_for("the statedump", lambda: len(list(dump.iterdir())) >= 3, 10)
        except RuntimeError:
            pass
        for f in sorted(dump.iterdir()):
            brick = re.search(r"-(b\d)-brick", f.name)
            for line in f.read_text(errors="replace").splitlines():
                m = re.search(r"\((ACTIVE)\)=type=(\w+).*?pid = (\d+)", line)
                if "posixlk" in line and m:
                    lines.append("%s: %s lock of pid %s" % (
                        brick.group(1) if brick else f.name, m.group(2), m.group(3)))
        return lines

    def copies(self, path, volume_dir="brick"):
        """The bytes each brick holds at `path` (relative to the volume)."""
        out = []
        for b in self.bricks:
            try:
                out.append((b / volume_dir / path).read_bytes())
            except OSError:
                out.append(None)
        return out

    # --- Tear-down -------------------------------------------------------------

    def our_processes(self):
        """Every process whose command line names this run's work
        directory or volume: glusterd, the bricks, the self-heal daemon and
        the clients, by the names they were given here."""
        found = []
        for d in pathlib.Path("/proc").iterdir():
            if not d.name.isdigit() or int(d.name) == os.getpid():
                continue
            try:
                argv = (d / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if argv and os.path.basename(argv[0]).startswith(b"gluster") and any(
                    str(self.work).encode() in a or a == self.volume.encode() or
                    a.startswith(self.volume.encode() + b".") for a in argv):
                found.append((int(d.name), argv))
        return found

    def close(self):
        """Undoes everything start() made, as far as it got; every step is
        tried whatever failed before. Returns what could not be undone."""
        problems = []

        def attempt(what, f):
            try:
                f()
            except Exception as e:  # noqa: BLE001 - every step is tried
                problems.append("%s: %s" % (what, e))

        for host, mnt in list(self.mounts.items()):
            if os.path.ismount(mnt):
                attempt("umount " + str(mnt), lambda m=mnt: run(["umount", "-l", m]))
        sockets = []
        for _ in range(3):
            procs = self.our_processes()
            if not procs:
                break
            for pid, argv in procs:
                for k, a in enumerate(argv[:-1]):
                    if a == b"-S" and argv[k + 1].startswith(b"/var/run/gluster/"):
                        sockets.append(argv[k + 1].decode())
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            attempt("the gluster processes' end",
                    lambda ps=procs: wait_for("the end", lambda: not any(
                        pid_alive(p) for p, _ in ps), 10))
        for s in sockets:
            attempt("rm " + s, lambda s=s: os.path.exists(s) and os.unlink(s))
        for b in self.bricks:
            for d in self.brick_dirs:
                log = pathlib.Path("/var/log/glusterfs/bricks/%s-%s.log" %
                                   (str(b).strip("/").replace("/", "-"), d))
                attempt("rm " + str(log), lambda p=log: p.exists() and p.unlink())
            if os.path.ismount(b):
                # A brick that was just killed can hold its file system a
                # moment longer.
                attempt("umount " + str(b), lambda b=b: wait_for(
                    "umount " + str(b), lambda: run(["umount", b], check=False).returncode == 0,
                    10))
        for loop in self.loops:
            attempt("losetup -d " + loop, lambda l=loop: run(["losetup", "-d", l]))
        for ns in self.namespaces:
            attempt("ip netns del " + ns, lambda n=ns: run(["ip", "netns", "del", n]))
        return problems
