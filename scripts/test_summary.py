#!/usr/bin/env python3
"""Shows, after a CTest run, each test that did not run, with the reason the test gave, from CTest's JUnit record of
the run (CTest itself shows a test's output only when it fails); the last line counts them.
Usage: scripts/test_summary.py build/PRESET/ctest-junit.xml"""
import re
import sys
import xml.etree.ElementTree as ElementTree

# GoogleTest after GTEST_SKIP() << "why": "FILE:LINE: Skipped", the message, then "[  SKIPPED ] Suite.case".
GTEST_SKIP = re.compile(r": Skipped\n(.*?)\n*\[  SKIPPED \] ", re.S)
# The fault harness names each case it could not run (tests/faults/harness.py).
HARNESS_SKIP = re.compile(r"^\S+: (\S+) could not run here: (.*)$", re.M)
SKIP_LINE = re.compile(r"(could not run here|reported as skipped)")


def reasons(output):
    """The reasons a test's output gives for what did not run: [(case or None, reason)]."""
    found = [(None, " ".join(message.split())) for message in GTEST_SKIP.findall(output)]
    found += HARNESS_SKIP.findall(output)
    if not found:
        # Another program's own words: its last lines before the one that says it skipped.
        lines = [line.strip() for line in output.splitlines() if line.strip() and not SKIP_LINE.search(line)]
        if lines:
            found = [(None, " / ".join(lines[-3:]))]
    return found


def main():
    try:
        suite = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        sys.exit(f"test summary: no record of the run to read ({error})")
    total = not_run = inner_not_run = 0
    for case in suite.iter("testcase"):
        total += 1
        name = case.get("name")
        output = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        if case.get("status") == "notrun":
            not_run += 1
            given = reasons(output)
            if not given:
                ctest_reason = skipped.get("message") if skipped is not None else "no reason given"
                given = [(None, f"no reason in its output ({ctest_reason})")]
            for _, reason in given:
                print(f"not run: {name}: {reason}")
        elif case.get("status") == "run":
            # A test that passed with some of its cases not run (a group run whole) names them too.
            for inner, reason in HARNESS_SKIP.findall(output):
                print(f"not run: {name}, its case {inner}: {reason}")
                inner_not_run += 1
    if not_run or inner_not_run:
        within = f", nor {inner_not_run} cases within tests that ran" if inner_not_run else ""
        print(f"{not_run} of {total} tests could not run here{within}, each named above with its reason (with CI=1 "
              f"each would fail)")
    else:
        print(f"all {total} tests ran")


if __name__ == "__main__":
    main()
