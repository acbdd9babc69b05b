#!/usr/bin/env python3
"""Every relative link in the tracked Markdown files leads somewhere.

A link [text](target) or an image ![text](target) whose target is not a
URL must name a file or directory of the tree, relative to the document
that holds it; a #fragment must match a heading of the document it points
into (GitHub's anchors: lower case, punctuation dropped, spaces as
hyphens).  Code spans and fenced blocks are not looked at.  Prints every
broken link and exits 1 when there is one.  Usage: tests/docs/links.py
[FILE.md...] (default: every Markdown file git tracks).
"""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^()\s]+)\)")


def prose(text):
    """The text without fenced blocks and code spans."""
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "``", text)


def anchor(heading):
    heading = re.sub(r"[`*_]", "", heading.strip()).lower()
    heading = re.sub(r"[^\w\- ]", "", heading)
    return heading.replace(" ", "-")


def anchors(path):
    seen = {}
    result = set()
    for line in prose(path.read_text()).splitlines():
        m = re.match(r"#{1,6} (.*)", line)
        if m:
            a = anchor(m.group(1))
            n = seen.get(a, 0)
            seen[a] = n + 1
            result.add(a if n == 0 else "%s-%d" % (a, n))
    return result


def broken(doc):
    wrong = []
    for target in LINK.findall(prose(doc.read_text())):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # a URL or mailto:, not checked here
        path, _, fragment = target.partition("#")
        dest = (doc.parent / path).resolve() if path else doc
        if not dest.exists():
            wrong.append("%s: %s: no such file" % (doc.relative_to(ROOT), target))
        elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
            wrong.append("%s: %s: no such heading" % (doc.relative_to(ROOT), target))
    return wrong


def main(args):
    if args:
        docs = [pathlib.Path(a).resolve() for a in args]
    else:
        names = subprocess.run(["git", "ls-files", "*.md"], cwd=ROOT, check=True,
                               capture_output=True, text=True).stdout.split()
        docs = [ROOT / n for n in names]
    wrong = [w for d in docs for w in broken(d)]
    for w in wrong:
        print("broken link: " + w)
    if wrong:
        return 1
    print("links: every relative link in %d Markdown files resolves" % len(docs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
