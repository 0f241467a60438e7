#!/usr/bin/env python3
"""A run ended from outside leaves nothing behind, or the old part file, or the whole new one: signals during the wait
and during the copy, SIGKILL at any instant, also where /proc is missing."""
import os
import random
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from hidden_names import MARKER  # noqa: E402
from harness import MIB, SUCCESS, TRACED_ENV, cannot_trace, fault_test, main, needs, private_namespace_error


def cannot_hide_proc():
    """Why /proc cannot be hidden from a run whose part file only root can name by its descriptor, or None."""
    if os.geteuid() != 0:
        return f"not root (uid {os.geteuid()}): without /proc only root names an unnamed file by its descriptor"
    return private_namespace_error()


class signals_and_kills(fault_test):
    def test_signals_during_the_wait_end_the_process_at_once(self):
        source = self.write("part.nc")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            process = subprocess.Popen([self.driver, source, self.out, "6", "20000"], cwd=self.work,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.3)
            start = time.monotonic()
            process.send_signal(sig)
            out, err = process.communicate(timeout=10)
            self.assertEqual((process.returncode, out, err), (-sig, b"", b""))
            self.assertLess(time.monotonic() - start, 2)
            self.assert_output_folder([])

    @needs(cannot_trace())
    def test_sigkill_during_the_copy_leaves_nothing(self):
        process = self.start_slowed_copy(self.big_input())
        self.signal_driver(process, signal.SIGKILL)
        process.communicate(timeout=60)
        self.assert_output_folder([])

    @needs(cannot_trace())
    def test_named_part_file_is_removed_by_every_catchable_signal(self):
        # Where unnamed files are refused (injected here for the first file made in the output
        # folder), the part file is named from the start and the handler removes it.
        source = self.big_input()
        refuse_unnamed = ["-P", self.out, "-e", "inject=openat:error=EOPNOTSUPP:when=2"]
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM,
                    signal.SIGPWR, signal.SIGSYS, signal.SIGRTMIN + 3):
            # Each signal in a folder as clean as the first (the injection counts the opens there).
            if os.path.exists(os.path.join(self.out, MARKER)):
                os.remove(os.path.join(self.out, MARKER))
            process = self.start_slowed_copy(source, refuse_unnamed, output="out")
            self.assertEqual(len([n for n in os.listdir(self.out) if n.endswith(".tmp")]), 1)
            self.signal_driver(process, sig)
            out, _ = process.communicate(timeout=60)
            # strace ends itself with the signal that ended the driver.
            self.assertEqual((process.returncode, out), (-sig, b""))
            # On a local file system the name was announced: the marker may stay, for the next run to look and clear.
            self.assertEqual(set(os.listdir(self.out)) - {MARKER}, set(), sig)
            self.assertFalse(os.path.exists(self.path("errmsg.log")))
        self.assertEqual(self.run_driver(source, self.out, check=3).returncode, 0)
        self.assert_output_folder([])

    @needs(cannot_hide_proc(), cannot_trace())
    def test_without_proc_root_still_leaves_nothing(self):
        # Root names the unnamed part file by its descriptor where /proc is missing.
        hide_proc = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs tmpfs /proc && exec "$@"', "sh"]
        source = self.big_input()
        process = self.start_slowed_copy(source, prefix=hide_proc)
        self.signal_driver(process, signal.SIGKILL)
        process.communicate(timeout=60)
        self.assert_output_folder([])
        result = self.run_driver(source, self.out, prefix=hide_proc)
        # The sanitizer build warns that it cannot name the executable without /proc.
        stderr = re.sub(rb"==\d+==WARNING: reading executable name failed[^\n]*\n", b"", result.stderr)
        self.assertEqual((result.returncode, result.stdout, stderr), (0, SUCCESS, b""))
        self.assert_output_folder(["big.prt"])

    @needs(cannot_trace())
    def test_kills_at_random_instants_leave_the_old_or_the_whole_new_part_file(self):
        # Every step of the request slowed a little, so that the kills land all over it.
        data = os.urandom(4 * MIB + 7)
        source = self.write("part.nc", data)
        target = os.path.join(self.out, "part.prt")
        slow = ["strace", "-f", "-o", "/dev/null", "-e", "inject=all:delay_exit=2000"]
        start = time.monotonic()
        self.assertEqual(self.run_driver(source, self.out, prefix=slow, env=TRACED_ENV).stdout, SUCCESS)
        span = time.monotonic() - start
        rng = random.Random(os.getpid())
        kills = (signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGTERM)
        for round_number in range(40):
            with open(target, "wb") as stale:
                stale.write(b"old")
            process = subprocess.Popen(slow + [self.driver, source, self.out, "6", "0"], cwd=self.work,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
            time.sleep(rng.uniform(0, span))
            self.signal_driver(process, kills[round_number % len(kills)])
            process.communicate(timeout=60)
            names = os.listdir(self.out)
            # SIGKILL in the few calls that hold the stale part file aside leaves it there, whole.
            aside = [n for n in names if n.startswith(".prtconv-") and n.endswith(".aside")]
            if kills[round_number % len(kills)] == signal.SIGKILL and aside:
                with open(os.path.join(self.out, aside[0]), "rb") as kept:
                    self.assertEqual(kept.read(), b"old", f"round {round_number}")
                os.remove(os.path.join(self.out, aside[0]))
                names.remove(aside[0])
            self.assertIn(names, ([], ["part.prt"]), f"round {round_number}")
            if names:
                with open(target, "rb") as part:
                    self.assertIn(part.read(), (b"old", data), f"round {round_number}")


if __name__ == "__main__":
    sys.exit(main())
