"""Every example the README, the guides in docs/ and the manual pages name
exists, and every file in examples/ is named by one of them; the commands
the guides show do what the examples and the packages need.

The guides link the hook-up files rather than repeat them; the manual pages
name the installed files (/usr/share/doc/waffle-mail-tools/examples/...).
Every file in examples/ stays at most 4 kB: the package installs the
examples uncompressed, as Debian allows only for small documentation files,
so that the setup steps copy them as they are.  Of the commands: each block
installs one way of running the nightly job (pasted whole, a block never
sets up both the timer and cron); the settle unit is ordered before the
units the guide says it is, which run the transports' daemons; the README
installs each .deb from where its build writes it and names the C library
both packages depend on.  tests/mta/run.py runs the guide's commands for the
board's mailboxes, Exim's settings and the reason of "Can not append to"
(guide_line finds them).  Run by tests/mta/run.py; `python3
tests/mta/docs_match.py` runs it alone.
"""

import pathlib
import re
import sys

PAGES = ["man/gulpit.1", "man/seqfix.1"]
# Debian's limit for documentation left uncompressed (dh_compress).
SMALL = 4096


def named_examples(text):
    """The example paths a document names, as paths below examples/."""
    text = text.replace("\\-", "-").replace("\\&", "")
    return {m.rstrip(".,") for m in re.findall(r"examples/([A-Za-z0-9._/-]+)", text)}


def guides(root):
    """The Markdown documents that tell how to use the examples."""
    return ["README.md"] + sorted(str(p.relative_to(root)) for p in (root / "docs").glob("*.md"))


# The units that run the transports' daemons on Debian 12: Postfix's
# postfix.service only starts its instances, and the default instance's
# master runs in postfix@-.service; Exim's daemon runs in exim4.service.
DAEMON_UNITS = ["postfix@-.service", "exim4.service"]


def shell_blocks(text):
    """The fenced code blocks of a Markdown text, each a list of lines."""
    return [m.group(1).splitlines()
            for m in re.finditer(r"(?ms)^ *```[a-z]*\n(.*?)^ *```$", text)]


def guide_line(root, pattern):
    """The one line of the code blocks in docs/operators.md that matches
    the regular expression pattern, without its indentation."""
    text = (pathlib.Path(root) / "docs/operators.md").read_text()
    found = [l.strip() for b in shell_blocks(text) for l in b if re.search(pattern, l.strip())]
    if len(found) != 1:
        raise AssertionError("docs/operators.md has %d command lines matching %r: %s"
                             % (len(found), pattern, found))
    return found[0]


def check_commands(root, wrong):
    guide = (root / "docs/operators.md").read_text()
    for block in shell_blocks(guide):
        text = "\n".join(block)
        if "seqfix-nightly.timer" in text and "cron.d/" in text:
            wrong.append("docs/operators.md: one block installs both the timer and the cron "
                         "job of the nightly job; pasted whole, it runs twice a night")
    unit = (root / "examples/systemd/gulpit-settle.service").read_text()
    before = re.findall(r"(?m)^Before=(.*)$", unit)
    if [b.split() for b in before] != [DAEMON_UNITS]:
        wrong.append("gulpit-settle.service is ordered Before=%s, not before %s"
                     % (before, " ".join(DAEMON_UNITS)))
    for name in DAEMON_UNITS:
        if "`%s`" % name not in guide:
            wrong.append("docs/operators.md does not say the settle unit comes before %s" % name)
    # The README's apt paths: dpkg-buildpackage writes into the parent
    # directory, cpack into its build directory.
    readme = (root / "README.md").read_text()
    version = re.match(r"\S+ \(([^)]+)\)", (root / "debian/changelog").read_text()).group(1)
    for path in ("../waffle-mail-tools_%s_amd64.deb" % version,
                 "./build/release/waffle-mail-tools_%s_amd64.deb" % version):
        if not re.search(r"(?m)^sudo apt install %s$" % re.escape(path), readme):
            wrong.append("README.md does not install %s" % path)
    # The C library: cpack's dependency is set in CMakeLists.txt, the Debian
    # package's in debian/rules as relr:Depends, which debian/control
    # takes in (where dpkg-shlibdeps alone would ask for less); the README
    # names it.
    cpack = re.search(r'CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]+)"',
                      (root / "CMakeLists.txt").read_text()).group(1)
    rules = re.search(r"-Vrelr:Depends=(libc6 \([^)]+\))", (root / "debian/rules").read_text())
    control = re.search(r"(?m)^Depends:.*\$\{relr:Depends\}", (root / "debian/control").read_text())
    if not rules or not control or rules.group(1) != cpack:
        wrong.append("debian/rules gives the package %s%s, cpack's package %s"
                     % (rules and rules.group(1),
                        "" if control else " (debian/control does not take it in)", cpack))
    if "`%s`" % cpack not in readme:
        wrong.append("README.md does not name the packages' dependency `%s`" % cpack)


# --- the Postfix block pasted twice, on a stopped Postfix ---
def check_postfix_block(root, wrong):
    """Runs the guide's Postfix block twice, with /etc/postfix and the
    examples' directory in a temporary directory and stand-ins for
    postconf and postfix (a Postfix that is not running: `postfix status`
    fails, and `postfix reload` fails, as the real one does then): every
    run exits 0, master.cf ends with one waffle entry, and no reload is
    tried."""
    import os
    import subprocess
    import tempfile
    guide = (root / "docs/operators.md").read_text()
    blocks = ["\n".join(b) for b in shell_blocks(guide)
              if any("$ex/postfix/master.cf" in l for l in b)]
    if len(blocks) != 1:
        wrong.append("docs/operators.md has %d Postfix blocks" % len(blocks))
        return
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        etc = tmp / "etc/postfix"
        etc.mkdir(parents=True)
        (etc / "master.cf").write_text("smtp      inet  n       -       y       -       -       smtpd\n")
        bin_dir = tmp / "bin"
        bin_dir.mkdir()
        log = tmp / "calls"
        for name, body in (("postconf", 'echo "postconf $*" >> %s\n' % log),
                           ("postfix", 'echo "postfix $*" >> %s\nexit 1\n' % log)):
            (bin_dir / name).write_text("#!/bin/sh\n" + body)
            (bin_dir / name).chmod(0o755)
        block = (blocks[0].replace("/usr/share/doc/waffle-mail-tools/examples", str(root / "examples"))
                 .replace("/etc/postfix", str(etc)))
        env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ.get("PATH", "")))
        for paste in (1, 2):
            r = subprocess.run(["sh", "-c", block], env=env, capture_output=True, text=True,
                               timeout=60)
            if r.returncode != 0:
                wrong.append("the Postfix block, pasted %s time on a stopped Postfix, exits %d: %s"
                             % ("a second" if paste == 2 else "the first", r.returncode, r.stderr))
        entries = re.findall(r"(?m)^waffle\s", (etc / "master.cf").read_text())
        if len(entries) != 1:
            wrong.append("the Postfix block pasted twice leaves %d waffle entries in master.cf"
                         % len(entries))
        calls = log.read_text().splitlines() if log.exists() else []
        if any(c.startswith("postfix reload") for c in calls):
            wrong.append("the Postfix block reloads a Postfix that is not running")


def check(root):
    root = pathlib.Path(root)
    examples = root / "examples"
    wrong = []
    check_commands(root, wrong)
    check_postfix_block(root, wrong)
    named = set()
    for doc in guides(root) + PAGES:
        names = named_examples((root / doc).read_text())
        if doc.endswith(".md"):
            named |= names
        for name in sorted(names):
            if not (examples / name).exists():
                wrong.append("%s names examples/%s, which does not exist" % (doc, name))
    files = sorted(str(p.relative_to(examples)) for p in examples.rglob("*") if p.is_file())
    unnamed = set(files) - named
    if unnamed:
        wrong.append("neither README.md nor docs/ names %s" % ", ".join(sorted(unnamed)))
    for name in files:
        size = (examples / name).stat().st_size
        if size > SMALL:
            wrong.append("examples/%s has %d bytes, more than Debian leaves uncompressed (%d)"
                         % (name, size, SMALL))
    if wrong:
        raise AssertionError("; ".join(wrong))


if __name__ == "__main__":
    try:
        check(pathlib.Path(__file__).resolve().parents[2])
    except AssertionError as e:
        print(e)
        sys.exit(1)
    print("every example the docs and the manual pages name exists, and each is named")
