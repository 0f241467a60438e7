#!/usr/bin/env python3
"""Runs ended during their copy in each way a caller or the system ends them, at random instants, and as the
server creates the temporary file: no file is left behind."""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

from harness import FOLDER, TRUSTED, UNTRUSTED, strace_error, tree, make_tree, tree_problems, Windows, main


class Kills(Windows):
    def run(self):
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


if __name__ == "__main__":
    sys.exit(main(Kills))
