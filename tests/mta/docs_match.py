"""Every example the README, the guides in docs/ and the manual pages name
exists, and every file in examples/ is named by one of them.

The guides link the hook-up files rather than repeat them; the manual pages
name the installed files (/usr/share/doc/waffle-mail-tools/examples/...).
Every file in examples/ stays at most 4 kB: the package installs the
examples uncompressed, as Debian allows only for small documentation files,
so that the setup steps copy them as they are.  Run by tests/mta/run;
`python3 tests/mta/docs_match.py` runs it alone.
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


def check(root):
    root = pathlib.Path(root)
    examples = root / "examples"
    wrong = []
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
