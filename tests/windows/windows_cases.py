#!/usr/bin/env python3
"""Windows cases under Wine: paths as Windows resolves them, Unicode callers, killed runs, callers without a console,
drives without hard links, the executable's resources."""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77  # the groups' SKIP_RETURN_CODE in CTest
FOLDER = object()  # a folder in a tree of files


class Link(str):
    """A Unix symbolic link in a tree of files, by its text: Wine follows it unseen."""


class HardLink(str):
    """Another name of a file made before it in the tree, by that file's path."""


class ReadOnly(bytes):
    """A file's bytes, the file made read-only (Wine reads a file without write bits as FILE_ATTRIBUTE_READONLY)."""


def log(line):
    return line.encode("gbk") + b"\r\n"


INPUT_NOT_VALID = log("warning input不是有效的文件")
WRITE_FAILED = log("error output写入失败")
SAME_FILE = log("error input与output是同一个文件")
SIMULATED = log("warning 程序执行异常")
# Wine's own texts in code page 936 for ERROR_INVALID_NAME and ERROR_NO_UNICODE_TRANSLATION, without their full stop.
INVALID_NAME = log("error 文件系统错误: 无效名字")
NO_EXACT_NAME = log("error 文件系统错误: 没有 Unicode 翻译")

OUTPUT_NOT_VALID = log("error output不是有效的文件夹")
# Wine's Japanese text for ERROR_INVALID_NAME, as code page 932 gives it, written in GBK.
INVALID_NAME_JAPANESE = log("error 文件系统错误: 名前は正しくありません")
COPIED = b"file copied !\r\nrandom check 6 !\r\n"
# The job driver's last words: identities believed as the file system reports them, or never.
TRUSTED, UNTRUSTED = (), ("untrusted",)


def strace_error():
    """Why strace cannot trace here, in its own words, or None."""
    try:
        result = subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True, text=True, timeout=30)
    except OSError as error:
        return f"strace: {error.strerror}"
    return None if result.returncode == 0 else "strace: " + " ".join(result.stderr.split()).removeprefix("strace: ")


def mirror_error():
    """The first step that fails here of those that mount a bindfs mirror as root, or None."""
    if os.geteuid() != 0:
        return f"not root (uid {os.geteuid()}): the mirror is mounted as root"
    if not shutil.which("bindfs"):
        return "bindfs: not found (scripts/setup.sh base installs it)"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"opening /dev/fuse: {error.strerror}"
    return None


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


def tree(root):
    """Every file (its bytes), folder (FOLDER) and symbolic link (Link) under root, by relative path with "/"."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), root)] = FOLDER
        for name in files:
            full = os.path.join(folder, name)
            if os.path.islink(full):
                found[os.path.relpath(full, root)] = Link(os.readlink(full))
                continue
            with open(full, "rb") as content:
                found[os.path.relpath(full, root)] = content.read()
    return found


def make_tree(root, files):
    for path, content in files.items():
        full = os.path.join(root, path)
        if content is FOLDER:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        # Made anew, never truncated: FUSE FAT (fusefat) corrupts a file that it truncates.
        if os.path.lexists(full):
            os.remove(full)
        if isinstance(content, Link):
            os.symlink(content, full)
            continue
        if isinstance(content, HardLink):
            os.link(os.path.join(root, content), full)
            continue
        with open(full, "wb") as out:
            out.write(content)
        if isinstance(content, ReadOnly):
            os.chmod(full, 0o444)


def tree_problems(actual, expected):
    if actual == expected:
        return []
    shown = {path: "folder" if value is FOLDER else value[:40] for path, value in sorted(actual.items())}
    wanted = {path: "folder" if value is FOLDER else value[:40] for path, value in sorted(expected.items())}
    return [f"files {shown}, expected {wanted}"]


class Windows:
    def __init__(self, args):
        self.args = args
        self.killed = self.aside = 0
        self.wine = [args.emulator] if args.emulator else []

    @staticmethod
    def path(unix_path):
        """The Windows path of a host path: Wine's drive Z: is the host's root."""
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def command_line(self, program, words):
        """A Unicode caller's command line: the words quoted as the C runtime parses them, or given whole."""
        if isinstance(words, str):
            return subprocess.list2cmdline([self.path(program)]) + " " + words
        return subprocess.list2cmdline([self.path(program)] + words)

    def launcher(self, program, words, terminate_in=None, detached=False):
        line = self.command_line(program, words).encode("utf-16-le", "surrogatepass").hex()
        return (self.wine + [self.args.launcher] + (["--detached"] if detached else []) + [line] +
                ([self.path(terminate_in)] if terminate_in else []))

    def run_case(self, case):
        description, files, words, expected_log, held = case
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, files)
            before = tree(work)
            if not isinstance(words, str):
                words = [word.replace("{work}", self.path(work)) for word in words]
            holder = self.hold(work, held) if held else None
            if holder is False:
                return [f"{description}: the holder could not open {held}"]
            try:
                result = subprocess.run(self.launcher(self.args.binary, words), cwd=work, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60)
            finally:
                self.release(holder)
            problems = []
            if (result.returncode, result.stdout, result.stderr) != (0, b"", b""):
                problems.append(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")
            expected = dict(before)
            expected["errmsg.log"] = expected_log
            problems += tree_problems(tree(work), expected)
            return [f"{description}: {problem}" for problem in problems]

    def hold(self, work, held):
        """Another program holding a file: `held` is its path, or its path and sharing (letters r, w, d)."""
        path, sharing = (held, "") if isinstance(held, str) else held
        holder = subprocess.Popen(self.wine + [self.args.holder, self.path(os.path.join(work, path)), sharing],
                                  cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if holder.stdout.readline().strip() != b"held":
            self.release(holder)
            return False
        return holder

    @staticmethod
    def release(holder):
        if holder:
            holder.stdin.close()
            holder.wait(timeout=60)

    def table(self, cases):
        problems = []
        for case in cases:
            problems += self.run_case(case)
        return problems, len(cases)

    def names(self):
        return self.table(NAME_CASES)

    def unicode(self):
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

    def kills(self):
        """The conversion ended during its copy, in each way a caller or the system ends it, leaves no file behind."""
        if error := strace_error():
            print(f"{error}: the copy cannot be slowed down")
            return None, 0
        ways = ["TerminateProcess", "SIGKILL", "SIGTERM", "SIGINT"]
        problems = []
        for way in ways:
            problems += [f"{way}: {problem}" for problem in self.kill_during_copy(way)]
        problems += [f"killed at random instants: {problem}" for problem in self.random_kills(500, TRUSTED)]
        problems += [f"killed at random instants, identities not believed: {problem}"
                     for problem in self.random_kills(300, UNTRUSTED)]
        problems += [f"killed while the server creates the file: {problem}" for problem in self.kill_at_creation()]
        return problems, len(ways) + 3

    def run_and_kill(self, work, delay, kill_when=None, wait_ms="0", trust=TRUSTED):
        """Runs a conversion of in\\a.nc into out and ends it by SIGKILL after `delay` s or once kill_when() holds;
        returns the names of temporary files left, or a problem. A stale part file left aside is only counted where
        identities are not believed: a kill in the few calls of the test by moving can leave it."""
        out = os.path.join(work, "out")
        driver = subprocess.Popen(self.wine + [self.args.driver, "in\\a.nc", self.path(out), "6", wait_ms, *trust],
                                  cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + (delay if kill_when is None else 120)
        while time.monotonic() < deadline and driver.poll() is None and not (kill_when and kill_when()):
            time.sleep(0.002)
        # Wine's launcher becomes the Windows process itself, keeping its process id.
        pid = self.windows_process(self.path(out)) if kill_when else driver.pid
        if pid is not None and driver.poll() is None:
            os.kill(pid, signal.SIGKILL)
        elif kill_when:
            return ["the run was not killed"]
        if driver.wait(timeout=120) == -signal.SIGKILL:
            self.killed += 1
        # The server closes a dead process's handles on its own time.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and any(name.startswith(".prtconv-") for name in os.listdir(out)):
            time.sleep(0.05)
        left = [name for name in os.listdir(out) if name.startswith(".prtconv-")]
        aside = [name for name in left if name.endswith("-a.prt.aside") and trust == UNTRUSTED]
        self.aside += len(aside)
        return [f"{name} left" for name in left if name not in aside]

    def random_kills(self, runs, trust):
        """Runs of about 30 ms on a warm server, killed at a random instant in their first 40 ms, over a stale part
        file. On a local drive, where identities decide, it is deleted in one call and never moved aside; where
        they are not believed, a kill in the test by moving may leave it aside, whole."""
        problems = []
        self.killed = self.aside = 0
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as work:
                make_tree(work, {"in/a.nc": b"a" * 4096, "out/a.prt": b"stale"})
                problems += self.run_and_kill(work, random.uniform(0, 0.04), trust=trust)
                found = tree(work)
                parts = [content for name, content in found.items() if name.startswith("out/")]
                if [part for part in parts if part not in (b"stale", b"a" * 4096)] or len(parts) > 1:
                    problems.append(f"the output folder holds {[part[:40] for part in parts]}")
        print(f"random kills ({' '.join(trust) or 'trusted'}): {self.killed} of {runs} runs ended by the kill, "
              f"{self.aside} stale part files left aside")
        return problems

    def stale(self):
        """The stale part file while strace watches the Wine server's renames and deletions of it. On a local drive,
        where identities decide, it is deleted in one call and never renamed. Where identities are not believed, a
        name taken while the entry is aside is never replaced (the entry stays aside under a name that keeps its
        own where that fits, and the run fails), and Ctrl+C then waits until the entry is settled."""
        if error := strace_error():
            print(f"{error}: the Wine server cannot be watched")
            return None, 0
        server = self.our_server()
        if server is None:
            return ["the Wine server was not found"], 1
        problems = [f"where identities hold: {problem}" for problem in self.one_delete_and_no_rename(server)]
        for stem in ("a", "n" * 240):
            problems += [f"a name taken while the entry is aside ({len(stem)}-letter stem): {problem}"
                         for problem in self.name_taken_while_aside(server, stem)]
        problems += [f"Ctrl+C while the entry is aside: {problem}" for problem in self.ctrl_c_while_aside(server)]
        return problems, 4

    def mirror(self):
        """A bindfs mirror of a folder, mounted under Z: with no drive of its own: Wine calls it NTFS but answers for
        no volume there, so its identities are not believed, and the stale part file is tested by moving it. The
        mirror's name of the part file's only copy is refused as the input; an input elsewhere converts over it."""
        if error := mirror_error():
            print(error)
            return None, 0
        cases = [("the part file's only copy, named through the mirror", {"real/out/a.prt": b"only copy"},
                  ["mirror\\out\\a.prt", "real\\out"], b"", {"errmsg.log": SAME_FILE}),
                 ("a stale part file in the mirror, with the input elsewhere",
                  {"in/a.nc": b"input", "real/out/a.prt": b"stale"}, ["in\\a.nc", "mirror\\out"], COPIED,
                  {"real/out/a.prt": b"input"})]
        problems = []
        for (description, files, words, expected_stdout, changes), trust in \
                [(case, trust) for case in cases for trust in (TRUSTED, UNTRUSTED)]:
            with tempfile.TemporaryDirectory() as work:
                make_tree(work, {**files, "mirror": FOLDER})
                expected = tree(work)
                mirror = os.path.join(work, "mirror")
                mounted = subprocess.run(["bindfs", os.path.join(work, "real"), mirror], capture_output=True)
                if mounted.returncode != 0:
                    print(f"bindfs could not mount the mirror: {' '.join(mounted.stderr.decode().split())}")
                    return None, 0
                try:
                    result = subprocess.run(self.wine + [self.args.driver, *words, "6", "0", *trust], cwd=work,
                                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                finally:
                    subprocess.run(["fusermount", "-u", "-z", mirror], check=True)
                outcome = [] if (result.returncode, result.stdout, result.stderr) == (0, expected_stdout, b"") \
                    else [f"{result!r}"]
                expected.update(changes)
                problems += [f"{description} ({' '.join(trust) or 'trusted'}): {problem}"
                             for problem in outcome + tree_problems(tree(work), expected)]
        return problems, 2 * len(cases)

    def our_server(self):
        return next((pid for pid in filter(str.isdigit, os.listdir("/proc")) if self.is_our_server(pid)), None)

    @staticmethod
    def watch(server, path, trace, *inject):
        """strace attached to the Wine server, writing to `trace` its renames and deletions that name `path`."""
        tracer = subprocess.Popen(["strace", "-p", server, "-o", trace, "-P", path, "-e",
                                   "trace=rename,renameat,renameat2,unlink,unlinkat", *inject], stderr=subprocess.PIPE)
        tracer.stderr.readline()  # attached
        return tracer

    @staticmethod
    def stop_watching(tracer, trace):
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
        with open(trace) as lines:
            return [line for line in lines if "(" in line]

    def one_delete_and_no_rename(self, server):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as traces:
            make_tree(work, {"in/a.nc": b"input", "out/a.prt": b"stale"})
            target = os.path.join(work, "out", "a.prt")
            tracer = self.watch(server, target, os.path.join(traces, "trace"))
            try:
                result = subprocess.run(self.wine + [self.args.driver, "in\\a.nc", "out", "6", "0"], cwd=work,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            finally:
                calls = self.stop_watching(tracer, os.path.join(traces, "trace"))
            problems = [] if (result.returncode, result.stdout, result.stderr) == (0, COPIED, b"") else [f"{result!r}"]
            if [call for call in calls if call.startswith("rename")] or len(calls) != 1 or \
                    not calls[0].startswith(f'unlink("{target}")'):
                problems.append(f"the server's calls on it: {calls}")
            return problems + tree_problems(tree(work), {"in": FOLDER, "out": FOLDER, "in/a.nc": b"input",
                                                         "out/a.prt": b"input"})

    def run_with_entry_aside(self, server, work, stem, wait_ms, while_aside):
        """An untrusted run of in\\<stem>.nc whose move of out/<stem>.prt aside returns 1.5 s late (strace delays the
        server's rename); while_aside(pid) runs in that time. Returns the run's result, or a problem."""
        out = os.path.join(work, "out")
        with tempfile.TemporaryDirectory() as traces:
            tracer = self.watch(server, os.path.join(out, stem + ".prt"), os.path.join(traces, "trace"), "-e",
                                "inject=rename,renameat,renameat2:delay_exit=1500000:when=1")
            try:
                driver = subprocess.Popen(self.wine + [self.args.driver, f"in\\{stem}.nc", self.path(out), "6",
                                                       wait_ms, "untrusted"], cwd=work, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not any(n.endswith(".aside") for n in os.listdir(out)):
                    time.sleep(0.005)
                if not any(n.endswith(".aside") for n in os.listdir(out)):
                    driver.kill()
                    driver.communicate(timeout=60)
                    return "the entry was never seen aside"
                while_aside(self.windows_process(self.path(out)))
                stdout, stderr = driver.communicate(timeout=60)
            finally:
                self.stop_watching(tracer, os.path.join(traces, "trace"))
            return driver.returncode, stdout, stderr

    def name_taken_while_aside(self, server, stem):
        """The input is deleted and another job's part file takes the name while the entry is aside: the entry is
        not given back over it, nor under the input's name, and the run fails with "output写入失败"."""
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {f"in/{stem}.nc": b"input", f"out/{stem}.prt": b"stale"})

            def take_the_name(_):
                os.remove(os.path.join(work, "in", f"{stem}.nc"))
                make_tree(work, {f"out/{stem}.prt": b"other job"})

            result = self.run_with_entry_aside(server, work, stem, "0", take_the_name)
            if isinstance(result, str):
                return [result]
            problems = [] if result == (0, b"", b"") else [f"status, stdout and stderr {result!r}"]
            found = tree(work)
            own = f"-{stem}.prt" if len(f".prtconv-{os.getpid()}-0123456789abcdef-{stem}.prt.aside") <= 255 else ""
            aside = [name for name in found if re.fullmatch(rf"out/\.prtconv-\d+-[0-9a-f]{{16}}{re.escape(own)}\.aside",
                                                            name)]
            expected = {"in": FOLDER, "out": FOLDER, f"out/{stem}.prt": b"other job", "errmsg.log": WRITE_FAILED}
            if len(aside) == 1:
                expected[aside[0]] = b"stale"
            return problems + tree_problems(found, expected)

    def ctrl_c_while_aside(self, server):
        """Ctrl+C (SIGINT, which Wine turns into the console event) comes while the entry is aside: the event waits
        until the entry is removed (it is not the input), then ends the run during its wait."""
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {"in/a.nc": b"input", "out/a.prt": b"stale"})
            result = self.run_with_entry_aside(server, work, "a", "20000",
                                               lambda pid: os.kill(pid, signal.SIGINT) if pid else None)
            if isinstance(result, str):
                return [result]
            problems = [] if result[1:] == (b"", b"") else [f"status, stdout and stderr {result!r}"]
            return problems + tree_problems(tree(work), {"in": FOLDER, "out": FOLDER, "in/a.nc": b"input"})

    def kill_at_creation(self):
        """While the run waits before its delivery, every file the server opens starts taking 0.3 s more, and the run
        is killed once its temporary file shows: the file must be marked for deletion when it gets its name. A busy
        machine can let the moment pass unseen; the run is then tried again, up to three times."""
        server = self.our_server()
        if server is None:
            return ["the Wine server was not found"]
        for _ in range(3):
            problems = self.kill_one_at_creation(server)
            if problems != ["the run was not killed"]:
                break
        return problems

    def kill_one_at_creation(self, server):
        with tempfile.TemporaryDirectory() as work:
            # The stale part file goes just before the wait: the sign to slow the server down.
            make_tree(work, {"in/a.nc": b"a", "out/a.prt": b"stale"})
            out = os.path.join(work, "out")
            slow = None

            def created():
                nonlocal slow
                names = os.listdir(out)
                if slow is None and not names:
                    slow = subprocess.Popen(["strace", "-p", server, "-o", "/dev/null", "-e", "trace=openat", "-e",
                                             "inject=openat:delay_exit=300000"], stderr=subprocess.PIPE)
                    slow.stderr.readline()  # attached
                return any(name.endswith(".tmp") for name in names)

            try:
                return self.run_and_kill(work, 0, created, wait_ms="5000")
            finally:
                if slow:
                    slow.send_signal(signal.SIGINT)
                    slow.wait(timeout=60)

    @staticmethod
    def is_our_server(pid):
        try:
            with open(f"/proc/{pid}/comm") as comm, open(f"/proc/{pid}/environ", "rb") as environ:
                return comm.read().strip().startswith("wineserver") and \
                    f"WINEPREFIX={os.environ.get('WINEPREFIX')}".encode() in environ.read().split(b"\0")
        except OSError:
            return False

    def kill_during_copy(self, way):
        with tempfile.TemporaryDirectory() as work:
            content = os.urandom(1 << 20)
            make_tree(work, {"in/big.nc": content, "out/big.prt": b"stale"})
            out = os.path.join(work, "out")
            # Each 128 KiB read of the input takes 0.2 s, so the copy lasts about 1.6 s.
            slow = ["strace", "-f", "-o", "/dev/null", "-P", os.path.join(work, "in", "big.nc"), "-e", "trace=read",
                    "-e", "inject=read:delay_enter=200000"]
            words = ["in\\big.nc", self.path(out), "6", "0"]
            if way == "TerminateProcess":
                result = subprocess.run(slow + self.launcher(self.args.driver, words, terminate_in=out), cwd=work,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                problems = [] if result.returncode == 99 else [f"not ended during the copy: {result!r}"]
            else:
                driver = subprocess.Popen(slow + self.wine + [self.args.driver] + words, cwd=work,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                problems = self.signal_when_staged(driver, out, getattr(signal, way))
                driver.communicate(timeout=60)
            # The server closes a dead process's handles on its own time.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and os.listdir(out):
                time.sleep(0.05)
            problems += tree_problems(tree(work), {"in": FOLDER, "out": FOLDER, "in/big.nc": content})
            return problems

    def signal_when_staged(self, driver, out, signal_number):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and driver.poll() is None:
            if any(name.endswith(".tmp") for name in os.listdir(out)):
                pid = self.windows_process(self.path(out))
                if pid is None:
                    return ["the driver's process was not found"]
                os.kill(pid, signal_number)
                return []
            time.sleep(0.01)
        return ["the temporary file never showed"]

    @staticmethod
    def windows_process(marker):
        """The process that Wine runs the driver in: its command line holds the output folder's Windows path."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
            except OSError:
                continue
            if b"prtconv_job_driver" in words[0] and marker.encode() in words:
                return int(pid)
        return None

    def sharing(self):
        """Files that other programs hold, short names, stale part files whether or not identities are believed,
        concurrent runs, and the error text's encoding."""
        problems = []
        runs = [(case, trust) for trust in (TRUSTED, UNTRUSTED) for case in DRIVER_CASES]
        runs += [(case, UNTRUSTED) for case in UNTRUSTED_CASES]
        for case, trust in runs:
            problems += [f"{case[0]} ({' '.join(trust) or 'trusted'}): {problem}"
                         for problem in self.driver_case(*case[1:], trust=trust)]
        problems += self.concurrent_failures()
        descriptors = [(path, trust) for path in ("Z:\\dev\\stdin", "\\\\?\\unix/proc/self/fd/0")
                       for trust in (TRUSTED, UNTRUSTED)]
        for path, trust in descriptors:
            problems += [f"an input read through {path} ({' '.join(trust) or 'trusted'}): {problem}"
                         for problem in self.input_through_descriptor(path, trust)]
        problems += [f"code page 932: {problem}" for problem in self.error_text_in_gbk()]
        return problems, len(runs) + len(descriptors) + 2

    def driver_case(self, files, words, expected, changes, held, trust=TRUSTED):
        """A conversion through the job driver (check value 6, no wait); `changes` to the tree ({path: None} removes)."""
        expected_result = expected if isinstance(expected, tuple) else (0, expected, b"")
        with tempfile.TemporaryDirectory() as work:
            files = {path.format(**CLASH): content for path, content in files.items()}
            make_tree(work, files)
            expected = tree(work)
            holder = self.hold(work, held) if held else None
            if holder is False:
                return [f"the holder could not open {held}"]
            try:
                words = [w.format(**CLASH, work=work) for w in words]
                result = subprocess.run(self.wine + [self.args.driver] + words + ["6", "0", *trust],
                                        cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            finally:
                self.release(holder)
            problems = []
            if (result.returncode, result.stdout, result.stderr) != expected_result:
                problems.append(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")
            for path, content in changes.items():
                if content is None:
                    del expected[path.format(**CLASH)]
                else:
                    expected[path.format(**CLASH)] = content
            return problems + tree_problems(tree(work), expected)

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

    def callers(self):
        """A windowed caller starts the tool without a console or any standard handle (DETACHED_PROCESS): what it
        prints goes nowhere, and a request that succeeded still ends with status 0."""
        problems = []
        for words in (["sysschemes"], ["--help"]):
            result = subprocess.run(self.launcher(self.args.binary, words, detached=True), stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60)
            if (result.returncode, result.stdout, result.stderr) != (0, b"", b""):
                problems.append(f"{words[0]} without handles: {result!r}")
        return problems + self.detached_conversions(6), 3

    def detached_conversions(self, runs):
        """Real runs with their draw and wait, side by side: each delivers its part file or logs the simulated
        failure, with status 0, and at least one delivers (all six draw the failure once in 23,000 times)."""
        works = [tempfile.mkdtemp(prefix="prtconv-detached-") for _ in range(runs)]
        try:
            started = []
            for work in works:
                make_tree(work, {"in/bracket.nc": b"G01 X1", "out/bracket.prt": b"stale"})
                started.append(subprocess.Popen(
                    self.launcher(self.args.binary, ["voviredidov", "-i", "in\\bracket.nc", "-o", "out"], detached=True),
                    cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            problems = []
            delivered = 0
            for work, process in zip(works, started):
                stdout, stderr = process.communicate(timeout=120)
                if (process.returncode, stdout, stderr) != (0, b"", b""):
                    problems.append(f"a detached conversion ended with {process.returncode}, {stdout!r}, {stderr!r}")
                found = tree(work)
                converted = {"in": FOLDER, "in/bracket.nc": b"G01 X1", "out": FOLDER, "out/bracket.prt": b"G01 X1"}
                failed = {"in": FOLDER, "in/bracket.nc": b"G01 X1", "out": FOLDER, "errmsg.log": SIMULATED}
                delivered += found == converted
                if found not in (converted, failed):
                    problems += [f"a detached conversion: {problem}" for problem in tree_problems(found, converted)]
            if not delivered:
                problems.append(f"none of {runs} detached conversions delivered: each drew the simulated failure")
            return problems
        finally:
            for work in works:
                shutil.rmtree(work, ignore_errors=True)

    def drives(self):
        """Drives without hard links: deliveries, errmsg.log and kills on FAT and exFAT drives (see Drives)."""
        if not self.args.inside:
            reason = drive_prerequisites()
            if reason:
                print(f"drives: {reason}")
                return None, 0
            # The mounts, the drive letters and a Wine server that sees them live in a mount namespace of their own.
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__), *sys.argv[1:], "--inside"])
        drives = Drives(self)
        try:
            try:
                drives.set_up()
            except CannotMount as error:
                print(f"drives: {error}")
                return None, 0
            return drives.run(self.args.kills)
        finally:
            drives.tear_down()

    def executable(self):
        """The version resource and the application manifest are in the built executable."""
        result = subprocess.run(self.wine + [self.args.resources, self.path(self.args.binary)], capture_output=True,
                                timeout=60)
        with open(self.args.manifest, "rb") as manifest_file:
            manifest = manifest_file.read()
        four = ".".join((self.args.version.split(".") + ["0", "0", "0"])[:4])
        expected = (f"FILEVERSION {four}\nPRODUCTVERSION {four}\nFILETYPE 1\n"
                    "CompanyName: The prtconv developers\n"
                    "FileDescription: Part-file converter run by a CAM application\n"
                    f"FileVersion: {self.args.version}\nInternalName: prtconv\n"
                    "LegalCopyright: Copyright (c) 2026 The prtconv developers, MIT License\n"
                    f"OriginalFilename: prtconv.exe\nProductName: prtconv\nProductVersion: {self.args.version}\n"
                    "manifest:\n").encode() + manifest
        problems = []
        if result.returncode != 0 or result.stdout != expected:
            problems.append(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r},"
                            f" expected {expected!r}")
        required = [b'level="asInvoker"', b'<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
                    b'<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>']
        problems += [f"manifest lacks {item!r}" for item in required if item not in manifest]
        if b"<activeCodePage" in manifest:
            problems.append("manifest declares an activeCodePage")
        return problems, 1


class CannotMount(Exception):
    """A step of making the drives that this machine refused; the group then reports itself as skipped."""


def step(what, argv):
    """Runs one set-up command, or raises CannotMount naming the step and what the command said."""
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise CannotMount(f"{what}: {error}") from error
    if result.returncode != 0:
        raise CannotMount(f"{what}: {(result.stderr or result.stdout).strip() or f'status {result.returncode}'}")
    return result.stdout.strip()


def drive_prerequisites():
    """Why FUSE drives cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to mount FUSE file systems and loop devices"
    for device in ("/dev/fuse", "/dev/loop-control"):
        if not os.path.exists(device):
            return f"{device} is missing"
    for tool in ("unshare", "losetup", "mkfs.vfat", "fusefat", "mkfs.exfat", "mount.exfat-fuse", "wineserver", "strace"):
        if not shutil.which(tool):
            return f"{tool} is missing (Debian's util-linux, dosfstools, fusefat, exfatprogs, exfat-fuse, wine, strace)"
    try:
        step("making a private mount namespace", ["unshare", "--mount", "--propagation", "private", "true"])
    except CannotMount as error:
        return str(error)
    return None


class Drives:
    """Drives without hard links under Wine, in a mount namespace of this process's own: a FAT image through fusefat
    as F: and an exFAT image through exfat-fuse on a loop device as G:. The Wine server must see the mounts, so the
    prefix is overlaid there (writes go to a scratch folder) and gets a server of its own."""

    def __init__(self, windows):
        self.windows = windows
        self.base = tempfile.mkdtemp(prefix="prtconv-drives-")
        self.undo = []
        self.mounts = {}
        self.left = self.killed = self.aside = self.kills = 0

    def set_up(self):
        prefix = os.path.join(self.base, "prefix")
        for name in ("prefix", "upper", "scratch", "fat", "exfat"):
            os.mkdir(os.path.join(self.base, name))
        step("overlaying the Wine prefix", ["mount", "-t", "overlay", "overlay", "-o",
                                            f"lowerdir={os.environ['WINEPREFIX']},upperdir={self.base}/upper,"
                                            f"workdir={self.base}/scratch", prefix])
        self.undo.append(["umount", "-l", prefix])
        os.environ["WINEPREFIX"] = prefix
        fat, exfat = (os.path.join(self.base, name + ".img") for name in ("fat", "exfat"))
        for image, make in ((fat, "mkfs.vfat"), (exfat, "mkfs.exfat")):
            with open(image, "wb") as f:
                f.truncate(64 << 20)
            step(f"making the image with {make}", [make, image])
        # Single-threaded: fusefat deadlocks when the server creates a file while the folder is listed.
        step("mounting the FAT image with fusefat", ["fusefat", "-s", "-o", "rw+", fat, os.path.join(self.base, "fat")])
        self.undo.append(["umount", os.path.join(self.base, "fat")])
        loop = step("attaching the exFAT image to a loop device", ["losetup", "-f", "--show", exfat])
        self.undo.append(["losetup", "-d", loop])
        step("mounting the exFAT image with exfat-fuse", ["mount.exfat-fuse", loop, os.path.join(self.base, "exfat")])
        self.undo.append(["umount", os.path.join(self.base, "exfat")])
        for letter, name in (("f", "fat"), ("g", "exfat")):
            os.symlink(os.path.join(self.base, name), os.path.join(prefix, "dosdevices", letter + ":"))
            self.mounts[letter.upper() + ":"] = os.path.join(self.base, name)
        # The server stays behind as a daemon, so its output must not be a pipe that is waited for.
        if subprocess.run(["wineserver", "--persistent"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120).returncode != 0:
            raise CannotMount("starting a Wine server in the namespace failed")
        self.undo.append(["wineserver", "--kill"])
        # Wine's own services start now, away from the cases' pipes.
        subprocess.run(self.windows.wine + ["cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def tear_down(self):
        for argv in reversed(self.undo):
            subprocess.run(argv, capture_output=True, timeout=120)
        shutil.rmtree(self.base, ignore_errors=True)

    def run(self, kills):
        problems = []
        for drive, root in self.mounts.items():
            problems += [f"{drive} {problem}" for problem in self.deliveries(drive, root)]
            problems += [f"{drive} {problem}" for problem in self.error_logs(root)]
            problems += [f"{drive} killed at random instants: {problem}"
                         for problem in self.random_kills(root, kills, drive)]
        problems += [f"F: killed as the second copy appears: {problem}" for problem in self.kill_at_second_copy()]
        # A drive with links (Z:), where errmsg.log takes the old one's place through a second link.
        with tempfile.TemporaryDirectory() as work:
            problems += [f"Z: killed at random instants: {problem}" for problem in self.random_kills(work, kills)]
        return problems, 3 * len(self.mounts) + 2

    @staticmethod
    def clear(folder):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def driver(self, work, words, **kwargs):
        return subprocess.run(self.windows.wine + [self.windows.args.driver] + words, cwd=work, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, **kwargs)

    def deliveries(self, drive, root):
        """Over a stale part file at the drive's root and in a folder: the whole input, and nothing else."""
        problems = []
        data = os.urandom(300 * 1024 + 3)
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {"in/bracket.nc": data})
            for folder in ("", "out"):
                self.clear(root)
                make_tree(root, {os.path.join(folder, "bracket.prt"): b"stale"})
                result = self.driver(work, ["in\\bracket.nc", drive + "\\" + folder, "6", "0"])
                if (result.returncode, result.stdout, result.stderr) != (0, COPIED, b""):
                    problems.append(f"delivery to {drive}\\{folder}: {result!r}")
                expected = {os.path.join(folder, "bracket.prt"): data, **({folder: FOLDER} if folder else {})}
                problems += [f"delivery to {drive}\\{folder}: {p}" for p in tree_problems(tree(root), expected)]
        return problems

    def error_logs(self, root):
        """errmsg.log in a working folder on the drive, at its root and in a folder: written where there is none, and
        an old one replaced."""
        problems = []
        for folder in ("", "work"):
            self.clear(root)
            cwd = os.path.join(root, folder)
            os.makedirs(cwd, exist_ok=True)
            for before in (None, b"error an earlier and longer message\r\n"):
                if before:
                    make_tree(cwd, {"errmsg.log": before})
                result = self.driver(cwd, ["missing.nc", ".", "6", "0"])
                if (result.returncode, result.stdout, result.stderr) != (0, b"", b""):
                    problems.append(f"errmsg.log in {folder or 'the root'}: {result!r}")
                problems += [f"errmsg.log in {folder or 'the root'}: {p}"
                             for p in tree_problems(tree(cwd), {"errmsg.log": INPUT_NOT_VALID})]
        return problems

    def random_kills(self, root, runs, drive=None):
        """Deliveries of a part file over a stale one and of errmsg.log over an old one, killed at random instants:
        the old file or the whole new one, never a partial one; a temporary file left by a kill in the fallback's
        window is removed by the next run in that folder."""
        self.clear(root)
        data = os.urandom(200 * 1024 + 7)
        old_log = b"error an earlier and longer message\r\n"
        problems = []
        counts = {"killed": 0, "left": 0, "empty": 0, "aside": 0}
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {"in/a.nc": data})
            kinds = [("errmsg.log", os.path.join(root, "logs"), ["missing.nc", ".", "6", "0"], old_log,
                      INPUT_NOT_VALID)]
            if drive:
                kinds.append(("a.prt", os.path.join(root, "out"), ["in\\a.nc", drive + "\\out", "6", "0"], b"stale",
                              data))
            for name, folder, words, old, new in kinds:
                os.makedirs(folder, exist_ok=True)
                cwd = folder if name == "errmsg.log" else work
                start = time.monotonic()
                self.driver(cwd, words)
                span = time.monotonic() - start
                for _ in range(runs):
                    make_tree(folder, {name: old})
                    process = subprocess.Popen(self.windows.wine + [self.windows.args.driver] + words, cwd=cwd,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
                    time.sleep(random.uniform(0, span))
                    process.kill()
                    counts["killed"] += process.wait(timeout=120) == -signal.SIGKILL
                    problems += self.after_kill(folder, name, old, new, counts, cwd, words)
        print(f"random kills on {root}: {counts['killed']} of {runs * len(kinds)} runs ended by the kill, "
              f"{counts['left']} left a temporary file ({counts['empty']} of them empty; removed by the next run), "
              f"{counts['aside']} left the stale part file aside")
        return problems

    def after_kill(self, folder, name, old, new, counts, cwd, words):
        names = settled_names(folder)
        problems = []
        content = tree(folder).get(name)
        if content not in ((old, new) if name == "errmsg.log" else (None, old, new)):
            problems.append(f"{name} holds {content[:40] if content else content!r}")
        for aside in [n for n in names if n.endswith(".aside")]:
            counts["aside"] += 1
            with open(os.path.join(folder, aside), "rb") as kept:
                if kept.read() != old:
                    problems.append(f"{aside} is not the stale part file")
            os.remove(os.path.join(folder, aside))
        left = [n for n in names if n.endswith(".tmp")]
        if left:
            counts["left"] += 1
            counts["empty"] += all(os.path.getsize(os.path.join(folder, n)) == 0 for n in left)
            result = self.driver(cwd, words)
            remaining = [n for n in os.listdir(folder) if n.startswith(".prtconv-")]
            if result.returncode != 0 or remaining:
                problems.append(f"the next run ended with {result.returncode} and left {remaining}")
        return problems

    def kill_at_second_copy(self, kills=3):
        """While every file the server opens takes 0.3 s more, a delivery to the FAT drive is killed once the second
        copy shows: what the kill leaves is empty, and the next run removes it. A busy machine can let the moment
        pass unseen (the run then delivers); such a run is tried again, up to twice as often as it is killed."""
        server = next((pid for pid in filter(str.isdigit, os.listdir("/proc")) if Windows.is_our_server(pid)), None)
        if server is None:
            return ["the Wine server in the namespace was not found"]
        root = self.mounts["F:"]
        self.clear(root)
        out = os.path.join(root, "out")
        problems = []
        killed = left = attempts = 0
        with tempfile.TemporaryDirectory() as work:
            make_tree(work, {"in/a.nc": b"part"})
            while killed < kills and attempts < 3 * kills:
                attempts += 1
                make_tree(root, {"out/a.prt": b"stale"})
                killed += self.kill_once_at_second_copy(server, work, out)
                for name in [n for n in settled_names(out) if n.endswith(".tmp")]:
                    left += 1
                    if os.path.getsize(os.path.join(out, name)):
                        problems.append(f"{name} was left with data")
                result = self.driver(work, ["in\\a.nc", "F:\\out", "6", "0"])
                if (result.returncode, result.stdout) != (0, COPIED) or os.listdir(out) != ["a.prt"]:
                    problems.append(f"the next run ended with {result.returncode} and left {os.listdir(out)}")
        if killed < kills:
            problems.append(f"only {killed} of {attempts} runs were killed as their second copy appeared")
        print(f"killed as the second copy appears: {left} of {killed} runs left an empty temporary file, each removed "
              "by the next run")
        return problems

    def kill_once_at_second_copy(self, server, work, out):
        slow = None
        process = subprocess.Popen(self.windows.wine + [self.windows.args.driver, "in\\a.nc", "F:\\out", "6", "5000"],
                                   cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and process.poll() is None:
                names = os.listdir(out)
                if slow is None and not names:
                    # The stale part file is gone: the run waits before its delivery.
                    slow = subprocess.Popen(["strace", "-p", server, "-o", "/dev/null", "-e", "trace=openat", "-e",
                                             "inject=openat:delay_exit=300000"], stderr=subprocess.PIPE)
                    slow.stderr.readline()  # attached
                if sum(n.endswith(".tmp") for n in names) >= 2:
                    process.kill()
                    break
                time.sleep(0.002)
            return process.wait(timeout=120) == -signal.SIGKILL
        finally:
            if slow:
                slow.send_signal(signal.SIGINT)
                slow.wait(timeout=60)


def settled_names(folder):
    """The folder's names once the Wine server has closed a dead process's handles (and so removed its marked files):
    unchanged for 0.2 s, or after 5 s."""
    names, since, deadline = sorted(os.listdir(folder)), time.monotonic(), time.monotonic() + 5
    while time.monotonic() < deadline and time.monotonic() - since < 0.2:
        time.sleep(0.02)
        now = sorted(os.listdir(folder))
        if now != names:
            names, since = now, time.monotonic()
    return names


def main():
    parser = argparse.ArgumentParser()
    for option in ["binary", "driver", "launcher", "holder", "resources", "manifest", "version"]:
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--kills", type=int, default=40, help="drives: random kills per kind of delivery and drive")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("group", choices=["names", "unicode", "sharing", "kills", "stale", "mirror", "callers", "drives",
                                          "executable"])
    args = parser.parse_args()
    problems, count = getattr(Windows(args), args.group)()
    if problems is None:
        # In CI every case must run: a skip there is a machine that lost a capability.
        if os.environ.get("CI"):
            print(f"{args.group}: could not run here, and in CI every case must")
            return 1
        print(f"{args.group}: could not run here, reported as skipped")
        return SKIPPED
    for problem in problems:
        print("FAIL", problem)
    print(f"{args.group}: {count} cases, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
