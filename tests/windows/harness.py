#!/usr/bin/env python3
"""The Windows suite's shared harness: files and trees of files, the Unicode launcher, held files, the job driver's
runs, the Wine server's process, and the runner that reports a behaviour's cases to CTest."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile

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

    def launcher(self, program, words, terminate_in=None, detached=False, end_on_line=False):
        """prtconv_launch's command: the program started with exactly these words, ended by TerminateProcess once a
        file being written shows in `terminate_in`, or once a line comes on the launcher's standard input."""
        line = self.command_line(program, words).encode("utf-16-le", "surrogatepass").hex()
        option = ["--detached"] if detached else ["--end-on-line"] if end_on_line else []
        return self.wine + [self.args.launcher] + option + [line] + ([self.path(terminate_in)] if terminate_in else [])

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

    @staticmethod
    def is_our_server(pid):
        try:
            with open(f"/proc/{pid}/comm") as comm, open(f"/proc/{pid}/environ", "rb") as environ:
                return comm.read().strip().startswith("wineserver") and \
                    f"WINEPREFIX={os.environ.get('WINEPREFIX')}".encode() in environ.read().split(b"\0")
        except OSError:
            return False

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

    def driver_case(self, files, words, expected, changes, held, trust=TRUSTED, names=None):
        """A conversion through the job driver (check value 6, no wait); `changes` to the tree ({path: None} removes).
        Paths and words may name `names` as "{name}", and a word the working folder as "{work}"."""
        names = names or {}
        expected_result = expected if isinstance(expected, tuple) else (0, expected, b"")
        with tempfile.TemporaryDirectory() as work:
            files = {path.format(**names): content for path, content in files.items()}
            make_tree(work, files)
            expected = tree(work)
            holder = self.hold(work, held) if held else None
            if holder is False:
                return [f"the holder could not open {held}"]
            try:
                words = [w.format(**names, work=work) for w in words]
                result = subprocess.run(self.wine + [self.args.driver] + words + ["6", "0", *trust],
                                        cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            finally:
                self.release(holder)
            problems = []
            if (result.returncode, result.stdout, result.stderr) != expected_result:
                problems.append(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")
            for path, content in changes.items():
                if content is None:
                    del expected[path.format(**names)]
                else:
                    expected[path.format(**names)] = content
            return problems + tree_problems(tree(work), expected)


def main(group):
    """Runs one behaviour's cases, `group` the Windows class that holds them, and reports them as CTest reads them."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    parser = argparse.ArgumentParser()
    for option in ["binary", "driver", "launcher", "holder", "resources", "manifest", "version"]:
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--kills", type=int, default=40, help="drives: random kills per kind of delivery and drive")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    problems, count = group(args).run()
    if problems is None:
        # In CI every case must run: a skip there is a machine that lost a capability.
        if os.environ.get("CI"):
            print(f"{name}: could not run here, and in CI every case must")
            return 1
        print(f"{name}: could not run here, reported as skipped")
        return SKIPPED
    for problem in problems:
        print("FAIL", problem)
    print(f"{name}: {count} cases, {len(problems)} problems")
    return 1 if problems else 0
