#!/usr/bin/env python3
"""Fails when an output quoted in the README or docs/ differs from what
factorize_check prints for it now. A quoted output is a fenced block right
after a marker that names the command's arguments, run from the top of the
source tree:

    <!-- sample: compare docs/records/a.json docs/records/b.json --width 100 -->
    <!-- sample last 4: compare ... -->      (only the output's last 4 lines)

Dates and times are masked on both sides.

    check_samples.py FACTORIZE_CHECK SOURCE_DIR FILE.md...
"""
import re
import subprocess
import sys

MARKER = re.compile(r"<!-- sample(?: last (\d+))?: (.*?) -->\n```[^\n]*\n(.*?)```", re.S)
DATE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def masked(text):
    return DATE.sub("DATE", text).rstrip("\n")


def main(argv):
    program, source, files = argv[0], argv[1], argv[2:]
    faults, checked = [], 0
    for name in files:
        text = open(name, encoding="utf-8").read()
        for match in MARKER.finditer(text):
            last, args, quoted = match.group(1), match.group(2).split(), match.group(3)
            run = subprocess.run([program] + args, cwd=source, capture_output=True, text=True, timeout=120)
            out = run.stdout
            if last:
                out = "\n".join(out.rstrip("\n").split("\n")[-int(last):]) + "\n"
            checked += 1
            if masked(out) != masked(quoted):
                faults.append("%s: the sample of '%s' differs from what factorize_check prints now:\n"
                              "--- quoted\n%s\n--- printed\n%s" % (name, " ".join(args), quoted, out))
    if faults:
        print("\n".join(faults))
        return 1
    print("%d samples in %d files are what factorize_check prints" % (checked, len(files)))
    return 0 if checked else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
