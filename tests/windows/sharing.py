#!/usr/bin/env python3
"""Files that other programs hold, short names, stale part files whether or not identities are believed, concurrent
failing runs, descriptor inputs and the error text's encoding, through the job driver."""
import os
import subprocess
import sys
import tempfile

from harness import (FOLDER, Link, HardLink, ReadOnly, INPUT_NOT_VALID, WRITE_FAILED, SAME_FILE, OUTPUT_NOT_VALID,
                     INVALID_NAME_JAPANESE, COPIED, TRUSTED, UNTRUSTED, tree, make_tree, tree_problems, Windows, main)


def wine_short_name(name):
    """The short (8.3) name Wine gives a long name: four characters, "~" and a hash of the whole name."""
    low = name.lower()
    code = 0xbeef
    for first, second in zip(low, low[1:]):
        code = ((code << 3) ^ (code >> 5) ^ ord(first) ^ (ord(second) << 8)) & 0xffff
    code = ((code << 3) ^ (code >> 5) ^ ord(low[-1])) & 0xffff
    base, _, extension = name.rpartition(".")
    chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"
    return (base[:4].upper() + "~" + chars[(code >> 10) & 31] + chars[(code >> 5) & 31] + chars[code & 31] + "." +
            extension[:3].upper())


def clash():
    """Another job's part file whose short name is the short stem of partnumber1.nc's, plus ".prt"."""
    wanted = wine_short_name("partnumber1.nc").rpartition(".")[0] + ".PRT"
    number = next(n for n in range(2, 1 << 20) if wine_short_name(f"partnumber{n}.prt") == wanted)
    return {"short_input": wine_short_name("partnumber1.nc"), "other": f"partnumber{number}.prt"}


CLASH = clash()


# (what the case shows, files before the run, the driver's input and output, its standard output or its status,
# standard output and standard error, what changes, a file held open by another program with its sharing).
# "{short_input}" is partnumber1.nc's short name, "{other}" another job's part file whose short name is
# "{short_input}"'s stem with ".prt".
DRIVER_CASES = [
    ("an input named by its short name gives its long name's part file, and another job's keeps its own",
     {"in/partnumber1.nc": b"part one", "out/{other}": b"other job", "out/partnumber1.prt": b"stale"},
     ["in\\{short_input}", "out"], COPIED, {"out/partnumber1.prt": b"part one"}, None),
    ("an input whose name is another job's short name: nothing is removed or delivered through it",
     {"in/{short_input}": b"part", "out/{other}": b"other job"}, ["in\\{short_input}", "out"], b"",
     {"errmsg.log": WRITE_FAILED}, None),
    ("a stale part file held with read, write and delete sharing frees its name and goes",
     {"in/a.nc": b"input", "out/a.prt": b"stale"}, ["in\\a.nc", "out"], COPIED, {"out/a.prt": b"input"},
     ("out/a.prt", "rwd")),
    ("errmsg.log held with read and write sharing, but no delete sharing, is written in place",
     {"in/a.nc": b"input", "errmsg.log": b"error an earlier and longer message\r\n"}, ["in\\missing.nc", "out"],
     b"", {"errmsg.log": INPUT_NOT_VALID}, ("errmsg.log", "rw")),
    ("the part file's entry reached by another spelling of its path keeps its name, letter case included",
     {"out/X.PRT": b"input"}, ["\\\\?\\unix{work}/out/X.PRT", "out"], b"", {"errmsg.log": SAME_FILE}, None),
    ("a read-only stale part file goes like any other",
     {"in/a.nc": b"input", "out/a.prt": ReadOnly(b"stale")}, ["in\\a.nc", "out"], COPIED, {"out/a.prt": b"input"},
     None),
    ("a read-only errmsg.log is left as Windows' own tools leave it: the line goes to standard error",
     {"in/a.nc": b"input", "errmsg.log": ReadOnly(b"error an earlier message\r\n")}, ["in\\missing.nc", "out"],
     (1, b"", INPUT_NOT_VALID), {}, None),
]


# The same shape, for runs that believe no file system's identities (the driver's "untrusted"): the entry is moved
# aside and the input opened by its path. A Unix symbolic link, which Wine follows without showing it, reaches the
# entry by another name; a hard link keeps its file another name, so that only the move can tell.
UNTRUSTED_CASES = [
    ("an entry reached through another name goes back under the spelling its folder held, not the part file's",
     {"out/X.PRT": b"input", "in/keep.bak": HardLink("out/X.PRT"), "in/x.nc": Link("../out/X.PRT")},
     ["in\\x.nc", "out"], b"", {"errmsg.log": SAME_FILE}, None),
    ("a stale part file that its folder spells in other letters is removed, and the part file has the input's",
     {"in/a.nc": b"input", "out/A.PRT": b"stale"}, ["in\\a.nc", "out"], COPIED,
     {"out/A.PRT": None, "out/a.prt": b"input"}, None),
]


class Sharing(Windows):
    def run(self):
        """Files that other programs hold, short names, stale part files whether or not identities are believed,
        concurrent runs, and the error text's encoding."""
        problems = []
        runs = [(case, trust) for trust in (TRUSTED, UNTRUSTED) for case in DRIVER_CASES]
        runs += [(case, UNTRUSTED) for case in UNTRUSTED_CASES]
        for case, trust in runs:
            problems += [f"{case[0]} ({' '.join(trust) or 'trusted'}): {problem}"
                         for problem in self.driver_case(*case[1:], trust=trust, names=CLASH)]
        problems += self.concurrent_failures()
        descriptors = [(path, trust) for path in ("Z:\\dev\\stdin", "\\\\?\\unix/proc/self/fd/0")
                       for trust in (TRUSTED, UNTRUSTED)]
        for path, trust in descriptors:
            problems += [f"an input read through {path} ({' '.join(trust) or 'trusted'}): {problem}"
                         for problem in self.input_through_descriptor(path, trust)]
        problems += [f"code page 932: {problem}" for problem in self.error_text_in_gbk()]
        return problems, len(runs) + len(descriptors) + 2

    def concurrent_failures(self):
        """Runs failing at once in one working folder never block each other: each logs, errmsg.log is one line."""
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {"in/a.nc": b"a"})
            runs = [(["voviredidov", "-i", "missing.nc", "-o", "in"], INPUT_NOT_VALID),
                    (["voviredidov", "-i", "in\\a.nc", "-o", "missing"], OUTPUT_NOT_VALID)] * 8
            started = [subprocess.Popen(self.launcher(self.args.binary, words), cwd=work, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE) for words, _ in runs]
            problems = []
            for process in started:
                stdout, stderr = process.communicate(timeout=120)
                if (process.returncode, stdout, stderr) != (0, b"", b""):
                    problems.append(f"a run ended with {process.returncode}, stdout {stdout!r}, stderr {stderr!r}")
            line = tree(work).get("errmsg.log")
            if line not in (INPUT_NOT_VALID, OUTPUT_NOT_VALID):
                problems.append(f"errmsg.log holds {line!r}")
            if sorted(os.listdir(work)) != ["errmsg.log", "in"]:
                problems.append(f"the folder holds {sorted(os.listdir(work))}")
            return [f"{len(runs)} concurrent failing runs: {problem}" for problem in problems]

    def input_through_descriptor(self, path, trust):
        """A descriptor path (Z:\\dev\\stdin, \\\\?\\unix/proc/self/fd/0) leads under Wine to a descriptor of the
        server (whose standard input may be the part file), which tells neither its volume nor its identity.
        Removing the entry could take the input's only name: refused as the input, nothing removed, also where the
        draw would then fail."""
        part = path.replace("\\", "/").rpartition("/")[2] + ".prt"
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {f"out/{part}": b"only copy"})
            expected = tree(work)
            with open(os.path.join(work, "out", part), "rb") as stdin:
                result = subprocess.run(self.wine + [self.args.driver, path, "out", "3", "0", *trust],
                                        cwd=work, stdin=stdin, capture_output=True, timeout=60)
            problems = [] if (result.returncode, result.stdout, result.stderr) == (0, b"", b"") else [f"{result!r}"]
            expected["errmsg.log"] = SAME_FILE
            return problems + tree_problems(tree(work), expected)

    def error_text_in_gbk(self):
        """On a Japanese machine (code page 932) the system's reason is still written in GBK."""
        if "ja_JP.utf8" not in subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split():
            return ["the host lacks the ja_JP.UTF-8 locale, which scripts/setup.sh windows generates"]
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "in"))
            result = subprocess.run(self.launcher(self.args.binary, ["voviredidov", "-i", "in\\a*.nc", "-o", "in"]),
                                    cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                    env=dict(os.environ, LC_ALL="ja_JP.UTF-8"))
            problems = [] if (result.returncode, result.stdout, result.stderr) == (0, b"", b"") else [f"{result!r}"]
            problems += tree_problems(tree(work), {"in": FOLDER, "errmsg.log": INVALID_NAME_JAPANESE})
            return problems


if __name__ == "__main__":
    sys.exit(main(Sharing))
