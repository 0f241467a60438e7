#!/usr/bin/env python3
"""The stale part file while strace watches the Wine server: one delete where identities hold; a name taken while the
entry is aside, and Ctrl+C then, where they are not believed."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from harness import FOLDER, WRITE_FAILED, COPIED, strace_error, tree, make_tree, tree_problems, Windows, main


class Stale(Windows):
    def run(self):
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


if __name__ == "__main__":
    sys.exit(main(Stale))
