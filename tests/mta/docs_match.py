"""The README shows the hook-up files as they are in examples/, and every
example the README and the manual pages name exists.

The README shows each file of FILES as a fenced block right after a line
naming it (`examples/postfix/master.cf`:); the manual pages do not repeat
them but name the installed files
(/usr/share/doc/waffle-mail-tools/examples/...).  Every file in examples/
stays at most 4 kB: the package installs the examples uncompressed, as
Debian allows only for small documentation files, so that the README's
setup steps copy them as they are.  Run by tests/mta/run;
`python3 tests/mta/docs_match.py` runs it alone, and with --write it first
copies the files into the README.
"""

import pathlib
import re
import sys

FILES = ["postfix/master.cf", "postfix/main.cf", "postfix/users",
         "exim4/router", "exim4/transport", "exim4/localmacros", "exim4/users",
         "cron.d/seqfix-nightly"]
PAGES = ["man/gulpit.1", "man/seqfix.1"]
# Debian's limit for documentation left uncompressed (dh_compress).
SMALL = 4096


def readme_pattern(name):
    return re.compile(r"(^`examples/%s`:\n\n```\n)(.*?)(^```$)" % re.escape(name),
                      re.M | re.S)


def readme_block(readme, name):
    m = readme_pattern(name).search(readme)
    return m and m.group(2)


def named_examples(text):
    """The example paths a document names, as paths below examples/."""
    text = text.replace("\\-", "-").replace("\\&", "")
    return {m.rstrip(".,") for m in re.findall(r"examples/([A-Za-z0-9._/-]+)", text)}


def write(root):
    """Puts each file's text into the README block that shows it."""
    root = pathlib.Path(root)
    text = (root / "README.md").read_text()
    for name in FILES:
        body = (root / "examples" / name).read_text()
        text = readme_pattern(name).sub(lambda m: m.group(1) + body + m.group(3), text)
    (root / "README.md").write_text(text)


def check(root):
    root = pathlib.Path(root)
    examples = root / "examples"
    readme = (root / "README.md").read_text()
    wrong = []
    for name in FILES:
        block = readme_block(readme, name)
        if block is None:
            wrong.append("README.md does not show examples/%s" % name)
        elif block != (examples / name).read_text():
            wrong.append("README.md shows examples/%s differently" % name)
    for doc in ["README.md"] + PAGES:
        for name in sorted(named_examples((root / doc).read_text())):
            if not (examples / name).exists():
                wrong.append("%s names examples/%s, which does not exist" % (doc, name))
    files = sorted(str(p.relative_to(examples)) for p in examples.rglob("*") if p.is_file())
    unnamed = set(files) - named_examples(readme)
    if unnamed:
        wrong.append("README.md does not name %s" % ", ".join(sorted(unnamed)))
    for name in files:
        size = (examples / name).stat().st_size
        if size > SMALL:
            wrong.append("examples/%s has %d bytes, more than Debian leaves uncompressed (%d)"
                         % (name, size, SMALL))
    if wrong:
        raise AssertionError("; ".join(wrong))


if __name__ == "__main__":
    root = pathlib.Path(__file__).resolve().parents[2]
    if "--write" in sys.argv[1:]:
        write(root)
    try:
        check(root)
    except AssertionError as e:
        print(e)
        sys.exit(1)
    print("README.md shows the example files as they are; the examples named exist")
