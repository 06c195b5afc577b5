"""Each manual page covers its program: every option and command word of the program's --help
appears in the page's scdoc source.

Usage: check_man_pages.py PROGRAM SCD_SOURCE
"""
import re
import subprocess
import sys


def help_words(usage):
    """The options anywhere in the usage, and the command words of its entries: the lines indented
    by two spaces, up to the column where their description starts, without placeholders."""
    words = set(re.findall(r"(?<![\w-])--[a-z0-9][a-z0-9-]*", usage))
    for line in usage.splitlines():
        if not re.match(r"  [a-z-]", line):
            continue
        synopsis = re.split(r" {2,}", line.strip())[0]
        for token in re.split(r"[\s|\[\]]+", synopsis):
            if re.fullmatch(r"-?-?[a-z][a-z0-9-]*", token):
                words.add(token)
    return words


def main():
    program, source = sys.argv[1:3]
    usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
    with open(source, encoding="utf-8") as f:
        page = f.read()
    words = help_words(usage)
    missing = sorted(w for w in words if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(w), page))
    print("%d words of %s --help, missing from %s: %s" % (len(words), program, source, missing or "none"))
    return 1 if missing or not words else 0


if __name__ == "__main__":
    sys.exit(main())
