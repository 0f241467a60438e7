#!/usr/bin/env python3
"""Paths as Windows resolves them: trailing separators, dots and spaces, drives, long paths, wildcards,
reserved names, held files."""
import sys

from harness import FOLDER, INPUT_NOT_VALID, WRITE_FAILED, SAME_FILE, INVALID_NAME, Windows, main

DEEP = "/".join(["deep"] + [letter * 60 + "钢" for letter in "abcdef"])


# (what the case shows, files before the run, the words after the program path, errmsg.log afterwards, a file held
# open by another program). "{work}" in a word is the working folder's Windows path. Every case ends before the
# draw and changes nothing but errmsg.log.
NAME_CASES = [
    ("a trailing separator names no file, not the file before it",
     {"out/.prt": b"input"}, ["voviredidov", "-i", "out\\.prt\\", "-o", "out"], INPUT_NOT_VALID, None),
    ("the same, with a quoted word", {"out/.prt": b"input"}, 'voviredidov -i "out\\.prt\\\\" -o out', INPUT_NOT_VALID,
     None),
    ("the same, with slashes", {"out/.prt": b"input"}, ["voviredidov", "-i", "out/.prt/", "-o", "out"],
     INPUT_NOT_VALID, None),
    ("a trailing separator after another input", {"in/bracket.nc": b"G0", "out/.prt": b"other"},
     ["voviredidov", "-i", "in\\bracket.nc\\", "-o", "out"], INPUT_NOT_VALID, None),
    ("a drive alone is its current folder", {"in/a.nc": b"a", "a.prt": FOLDER},
     ["voviredidov", "-i", "in\\a.nc", "-o", "Z:"], WRITE_FAILED, None),
    ("a trailing space leaves the folder's name", {"out/a.prt": b"a"},
     ["voviredidov", "-i", "out\\a.prt", "-o", "out "], SAME_FILE, None),
    ("a trailing dot leaves the input's name", {"out/a.prt": b"a"},
     ["voviredidov", "-i", "out\\a.prt.", "-o", "out"], SAME_FILE, None),
    ("the stem is that of the name Windows opens", {"in/bracket.nc": b"G0", "out/bracket.prt": FOLDER},
     ["voviredidov", "-i", "in\\bracket.nc.", "-o", "out"], WRITE_FAILED, None),
    ("paths beyond 260 characters, relative and absolute", {DEEP + "/a.prt": b"a"},
     ["voviredidov", "-i", DEEP.replace("/", "\\") + "\\a.prt", "-o", "{work}\\" + DEEP.replace("/", "\\")],
     SAME_FILE, None),
    ("a wildcard is no name: the system's reason", {"in/a.nc": b"a", "out": FOLDER},
     ["voviredidov", "-i", "in\\a*.nc", "-o", "out"], INVALID_NAME, None),
    ("a stale part file that another program holds is not replaced", {"in/a.nc": b"a", "out/a.prt": b"stale"},
     ["voviredidov", "-i", "in\\a.nc", "-o", "out"], WRITE_FAILED, "out/a.prt"),
    ("a held input is still known as itself", {"out/a.prt": b"a"},
     ["voviredidov", "-i", "out\\a.prt", "-o", "out"], SAME_FILE, "out/a.prt"),
] + [
    (f"the reserved name {device} is a device, not a part file", {f"in/{device}.nc": b"d", "out": FOLDER},
     ["voviredidov", "-i", "\\\\?\\{work}\\in\\" + device + ".nc", "-o", "out"], WRITE_FAILED, None)
    for device in ["con", "aux", "nul", "com1", "lpt1", "CON"]
]


class Names(Windows):
    def run(self):
        return self.table(NAME_CASES)


if __name__ == "__main__":
    sys.exit(main(Names))
