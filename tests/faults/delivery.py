#!/usr/bin/env python3
"""The part file arrives whole under its name or not at all, and a failed delivery logs the write failure: output
folders that refuse it, fill up, move away or cannot be flushed, concurrent runs, modes, size and path limits."""
import os
import resource
import subprocess
import sys

from harness import (FS_ERROR, INPUT_NOT_VALID, MIB, SIMULATED, SUCCESS, TRACED_ENV, WRITE_FAILED,
                     cannot_mount_a_small_tmpfs, cannot_run_unprivileged, cannot_trace, fault_test, main, needs, sha256)


class delivery(fault_test):
    @needs(cannot_run_unprivileged())
    def test_read_only_output_folder(self):
        source = self.write("part.nc")
        os.chmod(self.out, 0o555)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + WRITE_FAILED)
        self.assert_output_folder([])

    @needs(cannot_run_unprivileged())
    def test_folders_that_cannot_be_searched(self):
        os.mkdir(self.path("locked"))
        source = self.write("locked/part.nc")
        os.chmod(self.path("locked"), 0o600)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + FS_ERROR + b"Permission denied")
        good = self.write("part.nc")
        os.chmod(self.out, 0o666)
        self.assert_failed_with(self.unprivileged(good, self.out), b"error " + FS_ERROR + b"Permission denied")

    @needs(cannot_run_unprivileged())
    def test_folders_that_can_be_written_but_not_listed(self):
        # As for cp, writing and searching is all a folder must allow, for the part file and the log.
        source = self.write("part.nc")
        os.chmod(self.out, 0o333)
        result = self.unprivileged(source, self.out)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
        os.chmod(self.out, 0o777)
        self.assert_output_folder(["part.prt"])
        os.mkdir(self.path("cwd"))
        os.chmod(self.path("cwd"), 0o333)
        self.assert_failed_with(self.unprivileged(self.path("missing.nc"), self.out, cwd=self.path("cwd")),
                                b"warning " + INPUT_NOT_VALID, cwd=self.path("cwd"))

    @needs(cannot_mount_a_small_tmpfs())
    def test_output_folder_fills_up(self):
        source = self.write("big.nc", os.urandom(4 * MIB))
        result = self.run_driver(source, self.out, prefix=self.in_small_tmpfs(self.out))
        self.assert_failed_with(result, b"error " + WRITE_FAILED)
        self.assert_output_folder([])

    @needs(cannot_trace())
    def test_output_folder_moved_during_the_copy_gets_the_whole_part_file(self):
        source = self.big_input()
        process = self.start_slowed_copy(source)
        os.rename(self.out, self.path("moved"))
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out, err), (0, SUCCESS, b""))
        self.assertFalse(os.path.exists(self.out))
        self.assert_output_folder(["big.prt"], self.path("moved"))
        self.assertEqual(sha256(self.path("moved", "big.prt")), sha256(source))

    @needs(cannot_trace())
    def test_failed_flush_naming_or_sizing_leaves_nothing(self):
        # A trailing hole, so that the part file's size is set at the end.
        source = self.write("part.nc", os.urandom(MIB))
        os.truncate(source, 2 * MIB)
        # The first of each call is the part file's; errmsg.log's own come later. A name taken at
        # the last moment sends the file through a temporary name and a rename.
        for injections in (["fsync:error=EIO:when=1"], ["linkat:error=EIO:when=1"], ["ftruncate:error=EFBIG:when=1"],
                           ["linkat:error=EEXIST:when=1", "renameat:error=EIO:when=1"]):
            strace = ["strace", "-f", "-o", "/dev/null"]
            for injection in injections:
                strace += ["-e", f"inject={injection}"]
            result = self.run_driver(source, self.out, prefix=strace, env=TRACED_ENV)
            self.assert_failed_with(result, b"error " + WRITE_FAILED)
            self.assert_output_folder([])
        strace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=linkat:error=EEXIST:when=1"]
        result = self.run_driver(source, self.out, prefix=strace, env=TRACED_ENV)
        self.assertEqual(result.stdout, SUCCESS)
        self.assert_output_folder(["part.prt"])
        self.assertEqual(sha256(os.path.join(self.out, "part.prt")), sha256(source))

    def test_concurrent_runs_into_one_folder(self):
        data = os.urandom(8 * MIB + 3)
        source = self.write("shared.nc", data)
        checks = [6, 3, 6, 6, 3, 6, 6, 3, 6, 6]
        processes = [subprocess.Popen([self.driver, source, self.out, str(c), "0"], cwd=self.work,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) for c in checks]
        for check, process in zip(checks, processes):
            out, err = process.communicate(timeout=120)
            self.assertEqual((process.returncode, err), (0, b""))
            self.assertEqual(out, SUCCESS if check == 6 else b"")
        self.assert_output_folder(["shared.prt"])
        with open(os.path.join(self.out, "shared.prt"), "rb") as part:
            self.assertEqual(part.read(), data)
        with open(self.path("errmsg.log"), "rb") as log:
            self.assertEqual(log.read(), b"warning " + SIMULATED + b"\n")

    def test_part_file_has_the_inputs_read_and_write_bits_less_the_umask(self):
        for input_mode, umask, part_mode in ((0o600, 0o022, 0o600), (0o644, 0o022, 0o644), (0o777, 0o022, 0o644),
                                             (0o666, 0o077, 0o600), (0o640, 0o000, 0o640), (0o444, 0o022, 0o444)):
            source = self.write("part.nc", mode=input_mode)
            result = self.run_driver(source, self.out, preexec_fn=lambda u=umask: os.umask(u))
            self.assertEqual(result.stdout, SUCCESS)
            mode = os.stat(os.path.join(self.out, "part.prt")).st_mode & 0o7777
            self.assertEqual(oct(mode), oct(part_mode), f"input {oct(input_mode)}, umask {oct(umask)}")

    def test_file_size_limit_is_a_write_failure(self):
        source = self.write("big.nc", os.urandom(4 * MIB))
        result = self.run_driver(source, self.out,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (MIB, MIB)))
        self.assert_failed_with(result, b"error " + WRITE_FAILED)
        self.assert_output_folder([])

    def test_part_file_path_near_the_path_length_limit(self):
        # A folder path of about 4,070 bytes and a short stem: the longest targets anyone can write.
        folder = self.work
        while len(folder) < 4070 - 250:
            folder = os.path.join(folder, "d" * min(250, 4070 - len(folder) - 1))
            os.mkdir(folder)
        folder = os.path.join(folder, "d" * (4070 - len(folder) - 1))
        os.mkdir(folder)
        self.assertEqual(len(folder), 4070)
        with open(os.path.join(folder, "p.prt"), "wb") as stale:
            stale.write(b"stale")
        source = self.write("p.nc", b"G01 X2\n")
        result = self.run_driver(source, folder)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
        self.assertEqual(os.listdir(folder), ["p.prt"])
        with open(os.path.join(folder, "p.prt"), "rb") as part:
            self.assertEqual(part.read(), b"G01 X2\n")


if __name__ == "__main__":
    sys.exit(main())
