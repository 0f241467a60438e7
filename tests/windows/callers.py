#!/usr/bin/env python3
"""Callers without a console or any standard handle (DETACHED_PROCESS), as windowed callers start the tool."""
import shutil
import subprocess
import sys
import tempfile

from harness import FOLDER, SIMULATED, tree, make_tree, tree_problems, Windows, main


class Callers(Windows):
    def run(self):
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


if __name__ == "__main__":
    sys.exit(main(Callers))
