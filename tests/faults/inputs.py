#!/usr/bin/env python3
"""The input is copied whole and to its end, or the run logs the read failure and delivers nothing: unreadable
inputs, read errors part way, inputs that grow or shrink during the copy, pseudo files of no size, sparse files."""
import os
import sys
import time

from harness import (MIB, READ_FAILED, SUCCESS, TRACED_ENV, cannot_run_unprivileged, cannot_trace, fault_test, main,
                     needs, sha256)


class inputs(fault_test):
    @needs(cannot_run_unprivileged())
    def test_unreadable_input(self):
        source = self.write("secret.nc", mode=0o000)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + READ_FAILED)
        self.assert_output_folder([])

    @needs(cannot_trace())
    def test_read_error_part_way_through_the_input(self):
        # Three data extents separated by holes: the first copies, the second fails.
        source = self.path("holes.nc")
        with open(source, "wb") as f:
            for i in range(3):
                f.seek(i * 8 * MIB)
                f.write(os.urandom(MIB))
        strace = ["strace", "-f", "-o", "/dev/null", "-P", source,
                  "-e", "inject=copy_file_range,sendfile,read,pread64:error=EIO:when=2+"]
        self.assert_failed_with(self.run_driver(source, self.out, prefix=strace, env=TRACED_ENV), b"error " + READ_FAILED)
        self.assert_output_folder([])

    @needs(cannot_trace())
    def test_input_appended_to_while_it_is_copied_is_copied_to_its_end(self):
        source = self.path("growing.nc")
        with open(source, "wb") as f:
            f.write(os.urandom(128 * MIB))
        process = self.start_slowed_copy(source)
        with open(source, "ab") as f:
            f.write(os.urandom(3 * MIB + 5))
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out, err), (0, SUCCESS, b""))
        self.assert_output_folder(["growing.prt"])
        self.assertEqual(sha256(os.path.join(self.out, "growing.prt")), sha256(source))

    @needs(cannot_trace())
    def test_input_cut_short_during_the_copy_is_not_delivered(self):
        source = self.path("shrinking.nc")
        with open(source, "wb") as f:
            f.write(os.urandom(130 * MIB))
        process = self.start_slowed_copy(source)
        os.truncate(source, MIB)
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out, err), (0, b"", b""))
        with open(self.path("errmsg.log"), "rb") as log:
            self.assertEqual(log.read(), b"error " + READ_FAILED + b"\n")
        self.assert_output_folder([])

    def test_pseudo_files_are_copied_to_their_end(self):
        # procfs reports a size of 0 for files that hold text.
        for name in ("version", "filesystems"):
            with open(f"/proc/{name}", "rb") as f:
                expected = f.read()
            self.assertEqual(os.stat(f"/proc/{name}").st_size, 0)
            result = self.run_driver(f"/proc/{name}", self.out)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
            with open(os.path.join(self.out, f"{name}.prt"), "rb") as part:
                self.assertEqual(part.read(), expected)

    def test_sparse_input_over_4_gib(self):
        source = self.path("sparse.nc")
        with open(source, "wb") as f:
            for offset in (0, 5 * MIB + 17, 2**31 + 5, 2**32 + 3 * MIB):
                f.seek(offset)
                f.write(os.urandom(MIB))
            f.truncate(2**32 + 512 * MIB + 1)
        start = time.monotonic()
        result = self.run_driver(source, self.out)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""))
        self.assertLess(time.monotonic() - start, 60)
        target = os.path.join(self.out, "sparse.prt")
        self.assertEqual(os.path.getsize(target), os.path.getsize(source))
        self.assertLessEqual(os.stat(target).st_blocks, os.stat(source).st_blocks)
        self.assertEqual(sha256(target), sha256(source))


if __name__ == "__main__":
    sys.exit(main())
