"""The README and gulpit(1) show the hook-up files as they are in examples/.

The README shows each file as a fenced block right after a line naming it
(`examples/postfix/master.cf`:), the manual page as a literal display right
after the line `.Pa examples/postfix/master.cf :`; this module compares
them.  Run by tests/mta/run; `python3 tests/mta/docs_match.py` runs it alone.
"""

import pathlib
import re
import sys

FILES = ["postfix/master.cf", "postfix/main.cf", "postfix/users",
         "exim4/exim4.conf", "exim4/users"]


def readme_block(readme, name):
    m = re.search(r"^`examples/%s`:\n\n```\n(.*?)^```$" % re.escape(name), readme,
                  re.M | re.S)
    return m and m.group(1)


def man_unescape(text):
    # mdoc escapes a backslash as \e and a line starting with a dot or an
    # apostrophe with \&.
    lines = [l[2:] if l.startswith("\\&") else l for l in text.splitlines(True)]
    return "".join(lines).replace("\\e", "\\")


def man_block(man, name):
    m = re.search(r"^\.Pa examples/%s :?\n\.Bd -literal -offset indent\n(.*?)^\.Ed$"
                  % re.escape(name), man, re.M | re.S)
    return m and man_unescape(m.group(1))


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
    try:
        check(pathlib.Path(__file__).resolve().parents[2])
    except AssertionError as e:
        print(e)
        sys.exit(1)
    print("README.md and man/gulpit.1 show the example files as they are")
