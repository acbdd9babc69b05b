"""The package under test: the release .deb unpacked, or the installed one,
and the link through which the transports run gulpit or a stand-in."""

import os
import pathlib
import shutil

from common import INSTALLED_DOC, ROOT, expect, run
from transports import installed


# A stand-in for gulpit, for the checks that need a run held at one step.
# "after-commit" delivers with the real gulpit to its end, "hang" delivers
# nothing; then both report their pid and wait for SIGTERM, and end with
# the real gulpit's status, as gulpit ends when a signal meets it after its
# commit.
STANDIN = """#!/usr/bin/python3
import os, signal, subprocess, sys
status = 0
if %(mode)r == "after-commit":
    status = subprocess.call([%(real)r] + sys.argv[1:])
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
with open(%(marker)r + ".new", "w") as f:
    f.write("%%d %%d\\n" %% (os.getpid(), status))
os.rename(%(marker)r + ".new", %(marker)r)
signal.sigwait({signal.SIGTERM})
sys.exit(status)
"""

class Package:
    """The release .deb, built and unpacked into tmp/pkg (not installed),
    or with use_installed=True the installed package: its gulpit, seqfix and
    examples. Transports run gulpit through the link tmp/bin/gulpit, which
    a check may point to a stand-in."""

    def __init__(self, tmp, use_installed=False):
        self.tmp = tmp
        if use_installed:
            expect(installed("waffle-mail-tools"), "waffle-mail-tools is not installed")
            self.root = pathlib.Path("/")
        else:
            self.root = tmp / "pkg"
            self.unpack_release_package()
        self.bin = self.root / "usr/bin"
        self.gulpit = self.bin / "gulpit"
        self.doc = self.root / INSTALLED_DOC.lstrip("/")
        self.examples = self.doc / "examples"
        for f in (self.gulpit, self.bin / "seqfix", self.doc / "README.md.gz",
                  self.doc / "docs/operators.md.gz", self.examples / "seqfix-nightly"):
            expect(f.exists(), "the package has no %s" % f.relative_to(self.root))
        (tmp / "bin").mkdir()
        self.gulpit_link = tmp / "bin/gulpit"
        self.use_gulpit()
        # A directory the stand-in, running as bbs, reports into.
        self.standin_dir = tmp / "standin"
        self.standin_dir.mkdir()
        shutil.chown(self.standin_dir, "bbs", "bbs")

    def unpack_release_package(self):
        run(["cmake", "--preset", "release"], cwd=ROOT, timeout=300)
        run(["cmake", "--build", "--preset", "release", "-j8"], cwd=ROOT, timeout=600)
        build = ROOT / "build/release"
        for old in build.glob("*.deb"):
            old.unlink()
        run(["cpack", "-G", "DEB"], cwd=build, timeout=300)
        debs = list(build.glob("*.deb"))
        expect(len(debs) == 1, "cpack made %s" % debs)
        run(["dpkg-deb", "-x", str(debs[0]), str(self.root)])
        self.root.chmod(0o755)

    def point_link(self, target):
        new = self.gulpit_link.with_name("gulpit.new")
        new.unlink(missing_ok=True)
        new.symlink_to(target)
        os.replace(new, self.gulpit_link)

    def use_gulpit(self):
        self.point_link(self.gulpit)

    def use_standin(self, mode):
        """Points the link to a stand-in; returns the file it reports in."""
        marker = self.standin_dir / ("report-" + mode)
        marker.unlink(missing_ok=True)
        script = self.tmp / ("standin-" + mode)
        script.write_text(STANDIN % {"mode": mode, "real": str(self.gulpit),
                                     "marker": str(marker)})
        script.chmod(0o755)
        self.point_link(script)
        return marker


