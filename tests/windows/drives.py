#!/usr/bin/env python3
"""Drives without hard links: deliveries, errmsg.log and kills on FUSE FAT and exFAT drives, in a mount namespace
of their own with a Wine server that sees them."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import FOLDER, INPUT_NOT_VALID, COPIED, tree, make_tree, tree_problems, Windows, main


class DrivesGroup(Windows):
    def run(self):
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


if __name__ == "__main__":
    sys.exit(main(DrivesGroup))
