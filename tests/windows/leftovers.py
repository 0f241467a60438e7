#!/usr/bin/env python3
"""What ended runs left, and the next run: an entry held aside when its run was ended by TerminateProcess gets its name
back, a dead run's staged file goes, what a live program holds stays, and nothing but the tool's own marked names is
ever touched, in the output folder or the working folder."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from hidden_names import hidden_name  # noqa: E402
from harness import (COPIED, FOLDER, INPUT_NOT_VALID, UNTRUSTED, Windows, main, make_tree,  # noqa: E402
                     strace_error, tree, tree_problems)

GONE = 4294967292  # a process id that no process has: the system refuses it
# Names a user may give files of their own; they only look like the tool's, without its mark.
LOOK_ALIKES = [".prtconv-1-0011223344556677.tmp", ".prtconv-8-0011223344556677-a.prt.aside"]
# Marked, but nothing a part file's name held: an aside entry whose name is itself a hidden one, or no part file's.
NOT_PART_FILES = [hidden_name(GONE, "-.prtconv-8-0011223344556677.tmp.aside"), hidden_name(GONE, "-notes.txt.aside")]


def planted_cases():
    """(what the case shows, files before, the driver's words, its standard output, changes, a file held open)."""
    dead_staged, dead_aside, held_staged = hidden_name(GONE, ".tmp"), hidden_name(GONE, "-b.prt.aside"), \
        hidden_name(GONE, ".tmp")
    users = {f"out/{name}": b"the user's" for name in LOOK_ALIKES + NOT_PART_FILES}
    users.update({name: b"the user's" for name in LOOK_ALIKES})
    return [
        ("a conversion settles the output folder: a dead run's staged file goes, an entry it held aside gets its "
         "name back, and the user's look-alikes stay",
         {"in/a.nc": b"input", f"out/{dead_staged}": b"", f"out/{dead_aside}": b"held aside", **users},
         ["in\\a.nc", "out"], COPIED,
         {f"out/{dead_staged}": None, f"out/{dead_aside}": None, "out/b.prt": b"held aside", "out/a.prt": b"input"},
         None),
        ("a failure settles the working folder as it replaces errmsg.log; the user's look-alikes stay",
         {"in/a.nc": b"input", dead_staged: b"a complete copy", **users}, ["missing.nc", "out"], b"",
         {dead_staged: None, "errmsg.log": INPUT_NOT_VALID}, None),
        ("a staged file of a dead run that another program holds stays",
         {"in/a.nc": b"input", f"out/{held_staged}": b"held"}, ["in\\a.nc", "out"], COPIED,
         {"out/a.prt": b"input"}, (f"out/{held_staged}", "rwd")),
    ]


class Leftovers(Windows):
    def run(self):
        problems = []
        cases = planted_cases()
        for description, *case in cases:
            problems += [f"{description}: {problem}" for problem in self.driver_case(*case)]
        if error := strace_error():
            print(f"{error}: no run can be ended while its entry is aside")
            if os.environ.get("CI"):
                problems.append(f"{error}: the run ended while its entry is aside could not run")
            return problems, len(cases)
        server = self.our_server()
        if server is None:
            return problems + ["the Wine server was not found"], len(cases) + 1
        problems += [f"a run ended while its entry is aside: {problem}" for problem in self.ended_while_aside(server)]
        return problems, len(cases) + 1

    def ended_while_aside(self, server):
        """A run whose stale part file is moved aside (identities not believed, the output folder on a drive letter
        of its own) is ended by TerminateProcess while the move returns late (strace delays the server's rename):
        the entry stays aside, whole. The next run gives it its name back, and then removes it as any stale part
        file."""
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as traces:
            make_tree(work, {"in/a.nc": b"input", "out/a.prt": b"stale"})
            out = os.path.join(work, "out")
            drive = self.map_drive(out)
            try:
                tracer = self.watch(server, os.path.join(out, "a.prt"), os.path.join(traces, "trace"), "-e",
                                    "inject=rename,renameat,renameat2:delay_exit=1500000:when=1")
                try:
                    launcher = subprocess.Popen(
                        self.launcher(self.args.driver, ["in\\a.nc", drive + "\\", "6", "0", *UNTRUSTED],
                                      end_on_line=True), cwd=work, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and not any(n.endswith(".aside") for n in os.listdir(out)):
                        time.sleep(0.005)
                    launcher.communicate(b"end\n", timeout=60)
                finally:
                    self.stop_watching(tracer, os.path.join(traces, "trace"))
                if launcher.returncode != 99:
                    return [f"the run was not ended by TerminateProcess: status {launcher.returncode}"]
                left = self.settled(out)
                if len(left) != 1 or not left[0].endswith("-a.prt.aside"):
                    return [f"the ended run did not leave its entry aside: {left}"]
                result = subprocess.run(self.wine + [self.args.driver, "in\\a.nc", drive + "\\", "6", "0"], cwd=work,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            finally:
                os.remove(drive_link(drive))
            problems = [] if (result.returncode, result.stdout, result.stderr) == (0, COPIED, b"") else [f"{result!r}"]
            return problems + tree_problems(tree(work), {"in": FOLDER, "out": FOLDER, "in/a.nc": b"input",
                                                         "out/a.prt": b"input"})

    @staticmethod
    def map_drive(folder):
        """A drive letter of its own for `folder`, as the first free one of Wine's prefix."""
        for letter in "mnopqrstuvwxy":
            try:
                os.symlink(folder, drive_link(letter.upper() + ":"))
            except FileExistsError:
                continue
            return letter.upper() + ":"
        raise RuntimeError("no free drive letter in the Wine prefix")

    @staticmethod
    def settled(folder):
        """The folder's names once the Wine server has closed an ended process's handles: unchanged for 0.2 s."""
        names, since, deadline = sorted(os.listdir(folder)), time.monotonic(), time.monotonic() + 5
        while time.monotonic() < deadline and time.monotonic() - since < 0.2:
            time.sleep(0.02)
            if sorted(os.listdir(folder)) != names:
                names, since = sorted(os.listdir(folder)), time.monotonic()
        return names


def drive_link(drive):
    return os.path.join(os.environ["WINEPREFIX"], "dosdevices", drive.lower())


if __name__ == "__main__":
    sys.exit(main(Leftovers))
