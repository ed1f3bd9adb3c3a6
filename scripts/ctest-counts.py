#!/usr/bin/env python3
"""Reads a ctest log on stdin; prints "PASSED FAILED SKIPPED" on the first
line and the name of each skipped test on a line of its own after it.

ctest's own summary counts a skipped test as passed, so the skipped ones are
taken from its "did not run" list and subtracted. A log without a summary
(ctest never got to the end) is one failure."""
import re
import sys


def counts(log):
    summary = re.findall(r"tests passed, (\d+) tests? failed out of (\d+)", log)
    if not summary:
        if "No tests were found" in log:
            return 0, 0, []
        return 0, 1, []
    failed, total = map(int, summary[-1])
    skipped = []
    block = log.rsplit("The following tests did not run:", 1)
    if len(block) == 2:
        for line in block[1].splitlines()[1:]:
            m = re.match(r"\s*\d+ - (.+) \((\w+)\)\s*$", line)
            if not m:
                break
            if m.group(2) == "Skipped":
                skipped.append(m.group(1))
    return total - failed - len(skipped), failed, skipped


if __name__ == "__main__":
    passed, failed, skipped = counts(sys.stdin.read())
    print(passed, failed, len(skipped))
    for name in skipped:
        print(name)
