"""The README and gulpit(1) show the hook-up files as they are in examples/.

The README shows each file as a fenced block right after a line naming it
(`examples/postfix/master.cf`:), the manual page as a literal display right
after the line `.Pa examples/postfix/master.cf :`; this module compares
them.  Run by tests/mta/run; `python3 tests/mta/docs_match.py` runs it alone,
and with --write it first copies the files into both documents.
"""

import pathlib
import re
import sys

FILES = ["postfix/master.cf", "postfix/main.cf", "postfix/users",
         "exim4/exim4.conf", "exim4/users"]


def readme_pattern(name):
    return re.compile(r"(^`examples/%s`:\n\n```\n)(.*?)(^```$)" % re.escape(name),
                      re.M | re.S)


def readme_block(readme, name):
    m = readme_pattern(name).search(readme)
    return m and m.group(2)


def man_unescape(text):
    # mdoc escapes a backslash as \e and a line starting with a dot or an
    # apostrophe with \&.
    lines = [l[2:] if l.startswith("\\&") else l for l in text.splitlines(True)]
    return "".join(lines).replace("\\e", "\\")


def man_escape(text):
    text = text.replace("\\", "\\e")
    return "".join("\\&" + l if l[:1] in ".'" else l for l in text.splitlines(True))


def man_pattern(name):
    return re.compile(r"(^\.Pa examples/%s :?\n\.Bd -literal -offset indent\n)(.*?)(^\.Ed$)"
                      % re.escape(name), re.M | re.S)


def man_block(man, name):
    m = man_pattern(name).search(man)
    return m and man_unescape(m.group(2))


def write(root):
    """Puts each file's text into the blocks that show it."""
    root = pathlib.Path(root)
    for doc, pattern, form in (("README.md", readme_pattern, lambda t: t),
                               ("man/gulpit.1", man_pattern, man_escape)):
        text = (root / doc).read_text()
        for name in FILES:
            body = form((root / "examples" / name).read_text())
            text = pattern(name).sub(lambda m: m.group(1) + body + m.group(3), text)
        (root / doc).write_text(text)


def check(root):
    root = pathlib.Path(root)
    readme = (root / "README.md").read_text()
    man = (root / "man/gulpit.1").read_text()
    wrong = []
    for name in FILES:
        text = (root / "examples" / name).read_text()
        for where, block in (("README.md", readme_block(readme, name)),
                             ("man/gulpit.1", man_block(man, name))):
            if block is None:
                wrong.append("%s does not show examples/%s" % (where, name))
            elif block != text:
                wrong.append("%s shows examples/%s differently" % (where, name))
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
    print("README.md and man/gulpit.1 show the example files as they are")
