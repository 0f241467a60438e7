#!/usr/bin/env python3
"""Unicode callers: names outside the code page, names it would turn into others, GBK names with a backslash byte,
and one real conversion."""
import re
import subprocess
import sys
import tempfile

from harness import (FOLDER, WRITE_FAILED, SAME_FILE, SIMULATED, NO_EXACT_NAME, tree, make_tree, tree_problems,
                     Windows, main)

UNICODE_CASES = [
    ("a name outside the code page", {"한.nc": b"k", "out/한.prt": FOLDER},
     ["voviredidov", "-i", "한.nc", "-o", "out"], WRITE_FAILED, None),
    ("a name the code page would turn into another file's", {"part².nc": b"s", "part2.nc": b"p",
                                                              "out/part².prt": FOLDER, "out/part2.prt": b"stale"},
     ["voviredidov", "-i", "part².nc", "-o", "out"], WRITE_FAILED, None),
    ("the same file by a name outside the code page", {"out/한.prt": b"k"},
     ["voviredidov", "-i", "out\\한.prt", "-o", "out"], SAME_FILE, None),
    ("GBK names whose second byte is a backslash, before a closing quote", {"in/乗.nc": b"x", "o 乗/乗.prt": FOLDER},
     ["VOVIREDIDOV", "/input:in\\乗.nc", "/o", "o 乗"], WRITE_FAILED, None),
    ("a value the code page turns into a number", {"in/a.nc": b"a", "out": FOLDER},
     ["voviredidov", "-i", "in\\a.nc", "-o", "out", "-s", "²"], NO_EXACT_NAME, None),
    ("a soft hyphen the code page turns into an option's dash", {"in/a.nc": b"a", "out": FOLDER},
     ["voviredidov", "-i", "in\\a.nc", "-o", "out", "\u00ads", "1"], NO_EXACT_NAME, None),
    ("two names that the code page makes one text", {"part².nc": b"s", "part2.nc": FOLDER},
     ["voviredidov", "-i", "part².nc", "-o", "part2.nc"], NO_EXACT_NAME, None),
]


class Unicode(Windows):
    def run(self):
        problems, count = self.table(UNICODE_CASES)
        return problems + self.unicode_conversion(), count + 1

    def unicode_conversion(self):
        """One real run with its draw and wait: the named file is the one converted, or its stale part file is gone."""
        with tempfile.TemporaryDirectory() as work:
            files = {"part².nc": b"superscript two", "part2.nc": b"plain two", "out/part².prt": b"stale",
                     "out/part2.prt": b"other stale"}
            make_tree(work, files)
            expected = tree(work)
            result = subprocess.run(self.launcher(self.args.binary, ["voviredidov", "-i", "part².nc", "-o", "out"]),
                                    cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            match = re.fullmatch(rb"file copied !\r\nrandom check (\d+) !\r\n", result.stdout)
            if match and 6 <= int(match.group(1)) <= 18:
                expected["out/part².prt"] = files["part².nc"]
            elif result.stdout == b"":
                del expected["out/part².prt"]
                expected["errmsg.log"] = SIMULATED
            problems = [] if result.returncode == 0 and not result.stderr else [f"status {result.returncode}, "
                                                                                 f"stderr {result.stderr!r}"]
            problems += tree_problems(tree(work), expected)
            return [f"a real conversion of part².nc: {problem}" for problem in problems]


if __name__ == "__main__":
    sys.exit(main(Unicode))
