"""One version everywhere: each program's --version, and every file that states the version.

Usage: test_version.py VERSION SOURCE_DIR MAN_DIR PROGRAM...
VERSION is the project's (project() in CMakeLists.txt); each PROGRAM is a built program's path.
"""
import gzip
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import script_checks

check = script_checks.check


def main():
    version, source_dir, man_dir = sys.argv[1:4]
    programs = sys.argv[4:]
    check(len(programs) == 3, "three programs: %r" % programs)

    # Each program: exactly one line "NAME VERSION", nothing on standard error, status 0; its
    # usage names the option.
    for program in programs:
        name = os.path.basename(program)
        result = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30,
                                stdin=subprocess.DEVNULL)
        check(result.returncode == 0, "%s --version: status %d" % (name, result.returncode))
        check(result.stdout == "%s %s\n" % (name, version), "%s --version printed %r" % (name, result.stdout))
        check(result.stderr == "", "%s --version wrote on standard error: %r" % (name, result.stderr))
        usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
        check("--version" in usage, "%s --help names --version" % name)

    # The files that carry the version: the metainfo's newest release, the package changelog's
    # newest entry and each manual page's footer.
    metainfo = ElementTree.parse(os.path.join(source_dir, "resources", "org.ruvo.Ruvo.metainfo.xml"))
    releases = [r.get("version") for r in metainfo.getroot().iter("release")]
    check(releases[:1] == [version], "the metainfo's newest release: %r" % releases[:1])
    with open(os.path.join(source_dir, "packaging", "changelog"), encoding="utf-8") as f:
        first = f.readline()
    match = re.match(r"ruvo \(([^)]+)\) ", first)
    check(match is not None and match.group(1) == version, "the changelog's newest entry: %r" % first)
    for name in ("ruvo", "ruvo-tool", "ruvo-phone"):
        with gzip.open(os.path.join(man_dir, name + ".1.gz"), "rt", encoding="utf-8") as f:
            header = next(line for line in f if line.startswith(".TH"))
        check('"Ruvo %s"' % version in header, "%s(1)'s header: %r" % (name, header))

    return 1 if script_checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
