#!/usr/bin/env python3
"""A stale part file in the output folder is replaced, and never when it is the input itself: other names of the input,
links, spellings that differ in case, the entry held aside where identities may lie, kills and signals meanwhile."""
import os
import random
import signal
import subprocess
import sys
import time

from harness import (SAME_FILE, SUCCESS, TRACED_ENV, WRITE_FAILED, cannot_run_unprivileged, cannot_trace, fault_test,
                     main, needs)


class stale_part_file(fault_test):
    @needs(cannot_run_unprivileged())
    def test_stale_part_file_in_read_only_folder_is_kept(self):
        source = self.write("part.nc")
        with open(os.path.join(self.out, "part.prt"), "wb") as stale:
            stale.write(b"stale")
        os.chmod(self.out, 0o555)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + WRITE_FAILED)
        self.assert_output_folder(["part.prt"])

    def test_links_in_the_part_files_place(self):
        source = self.write("p.nc")
        target = os.path.join(self.out, "p.prt")
        # A dangling link is a stale name like any other.
        os.symlink("nowhere", target)
        self.assertEqual(self.run_driver(source, self.out).stdout, SUCCESS)
        self.assertFalse(os.path.islink(target))
        with open(target, "rb") as part:
            self.assertEqual(part.read(), b"G01 X1\n")
        # So is a link that leads round in a circle.
        os.remove(target)
        os.symlink("p.prt", target)
        self.assertEqual(self.run_driver(source, self.out).stdout, SUCCESS)
        self.assertFalse(os.path.islink(target))

    def test_other_names_of_the_input_are_removed_and_the_input_kept(self):
        # Dedup tools hard-link a part file to its input, its byte copy; a link may lead there too.
        for how, make in (("hard link", os.link), ("symbolic link", os.symlink)):
            data = os.urandom(1000)
            source = self.write("job.nc", data)
            target = os.path.join(self.out, "job.prt")
            make(source, target)
            result = self.run_driver(source, self.out)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""), how)
            self.assert_output_folder(["job.prt"])
            self.assertFalse(os.path.islink(target), how)
            for name in (source, target):
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), data, how)
                self.assertEqual(os.stat(name).st_nlink, 1, how)
            os.remove(target)

    @needs(cannot_trace())
    def test_two_runs_on_the_part_file_itself_both_refuse(self):
        # The second run's rename comes while the first holds the entry aside (slowed by strace).
        target = os.path.join(self.out, "x.prt")
        with open(target, "wb") as f:
            f.write(b"only copy")
        inode = os.stat(target).st_ino

        def run(delay):
            return subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e", f"inject=renameat2:{delay}:when=1",
                                     self.driver, target, self.out, "6", "0"], cwd=self.work,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
        late = run("delay_enter=2000000")
        time.sleep(0.4)
        holder = run("delay_exit=4000000")
        for process in (late, holder):
            self.assertEqual(process.communicate(timeout=60), (b"", b""))
        with open(self.path("errmsg.log"), "rb") as log:
            self.assertEqual(log.read(), b"error " + SAME_FILE + b"\n")
        self.assert_output_folder(["x.prt"])
        self.assertEqual(os.stat(target).st_ino, inode)

    def test_names_that_lead_to_the_part_files_own_data_are_refused(self):
        # (the input as given, links made first): each path reaches out/p.prt itself.
        os.mkdir(self.path("jobs"))
        cases = (("out/p.prt", ()), ("jobs/p.nc", (("../out/p.prt", "jobs/p.nc"),)),
                 ("linked/p.prt", (("out", "linked"),)), ("jobs/p.nc", (("p2.nc", "jobs/p.nc"), ("../out/p.prt", "jobs/p2.nc"))))
        for given, links in cases:
            with open(os.path.join(self.out, "p.prt"), "wb") as f:
                f.write(b"only copy")
            for link_target, name in links:
                os.symlink(link_target, self.path(name))
            self.assert_failed_with(self.run_driver(given, "out"), b"error " + SAME_FILE)
            self.assert_output_folder(["p.prt"])
            with open(self.path(given), "rb") as f:
                self.assertEqual(f.read(), b"only copy", given)
            for _, name in links:
                self.assertTrue(os.path.islink(self.path(name)), given)
                os.remove(self.path(name))

    @needs(cannot_trace())
    def test_where_identities_hold_one_unlink_and_no_rename(self):
        # The work folder is on a local file system; a part file of the input's own name in the output
        # folder, another spelling of it, a hard link and a symbolic link are each removed in one call.
        source = self.write("p.nc", b"new")
        os.symlink(source, self.path("link.nc"))
        for name, make in (("p.prt", lambda t: open(t, "wb").write(b"stale")), ("p.prt", lambda t: os.link(source, t)),
                           ("p.prt", lambda t: os.symlink(source, t)), ("link.prt", lambda t: os.link(source, t))):
            target = os.path.join(self.out, name)
            make(target)
            given = source if name == "p.prt" else self.path("link.nc")
            result = self.run_driver(given, self.out, prefix=["strace", "-f", "-o", self.path("trace"), "-e",
                                                             "trace=rename,renameat,renameat2,unlinkat"], env=TRACED_ENV)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""), name)
            with open(self.path("trace")) as f:
                calls = [line for line in f if "(" in line and "resumed" not in line]
            self.assertFalse([c for c in calls if "rename" in c], calls)
            self.assertEqual(len([c for c in calls if f'"{name}"' in c and "unlinkat" in c]), 1, calls)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"new")
            os.remove(target)

    def test_two_names_in_one_folder_that_differ_in_case_are_two_files(self):
        # Neither run moves or renames anything: the folder's listing tells the two entries apart.
        for trust in ("trusted", "untrusted"):
            self.write("out/part.PRT", b"input")
            self.write("out/part.prt", b"stale")
            result = self.run_driver("out/part.PRT", "out", untrusted=trust == "untrusted")
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""), trust)
            self.assertEqual((self.read_file("out/part.PRT"), self.read_file("out/part.prt")), (b"input", b"input"))
            self.assert_output_folder(["part.PRT", "part.prt"])

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    @needs(cannot_trace())
    def test_signals_while_the_stale_part_file_is_aside_wait_for_the_test(self):
        # Where identities may lie the entry is moved aside for a moment; catchable signals are held
        # meanwhile, so the entry is removed (it is not the input) before the signal ends the run.
        source = self.write("p.nc")
        target = os.path.join(self.out, "p.prt")
        strace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:delay_exit=2000000:when=1"]
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with open(target, "wb") as stale:
                stale.write(b"stale")
            process = subprocess.Popen(strace + [self.driver, source, self.out, "6", "0", "untrusted"], cwd=self.work,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
            deadline = time.monotonic() + 30
            while not any(n.endswith("-p.prt.aside") for n in os.listdir(self.out)) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.signal_driver(process, sig)
            out, _ = process.communicate(timeout=60)
            self.assertEqual((process.returncode, out), (-sig, b""))
            self.assert_output_folder([])

    def test_random_kills_never_leave_an_entry_aside_where_identities_hold(self):
        source = self.write("p.nc", b"new")
        target = os.path.join(self.out, "p.prt")
        for attempt in range(150):
            with open(target, "wb") as stale:
                stale.write(b"stale")
            process = subprocess.Popen([self.driver, source, self.out, "6", "0"], cwd=self.work,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0, 0.004))
            process.kill()
            process.wait()
            names = os.listdir(self.out)
            self.assertFalse([n for n in names if n.startswith(".prtconv-")], (attempt, names))
            if names:
                self.assertIn(self.read_file("out/p.prt"), (b"stale", b"new"))

    def test_a_descriptor_link_to_the_part_file_is_refused(self):
        # /dev/stdin leads through /proc/self/fd/0 to out/stdin.prt itself, its only name; the draw
        # then fails, so nothing would ever copy it back.
        target = os.path.join(self.out, "stdin.prt")
        with open(target, "wb") as f:
            f.write(b"only copy")
        with open(target, "rb") as stdin:
            result = subprocess.run([self.driver, "/dev/stdin", self.out, "3", "0"], stdin=stdin, cwd=self.work,
                                    capture_output=True, timeout=60)
        self.assert_failed_with(result, b"error " + SAME_FILE)
        self.assert_output_folder(["stdin.prt"])

    @needs(cannot_trace())
    def test_giving_the_name_back_never_replaces_the_input(self):
        # A file system that knows no rename without replacing (NFS, FUSE without rename2 answer
        # EINVAL); out/y.prt is a link to a subfolder, so the input path passes through it.
        os.mkdir(os.path.join(self.out, "sub"))
        os.symlink("sub", os.path.join(self.out, "y.prt"))
        source = self.write("out/y.nc", b"only copy")
        strace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"]
        result = self.run_driver("out/y.prt/../y.nc", "out", prefix=strace, env=TRACED_ENV)
        self.assert_failed_with(result, b"error " + SAME_FILE)
        with open(source, "rb") as f:
            self.assertEqual(f.read(), b"only copy")


if __name__ == "__main__":
    sys.exit(main())
