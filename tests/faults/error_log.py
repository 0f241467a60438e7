#!/usr/bin/env python3
"""A failed run leaves exactly one whole line in errmsg.log, written in place where the folder takes no new file,
and on standard error only where the log cannot be written at all; concurrent failures never mix their lines."""
import os
import shutil
import stat
import subprocess
import sys
import time

from harness import (BIND_PRIVATELY_FIRST, INPUT_NOT_VALID, OUTPUT_NOT_VALID, PRIVATE_MOUNT_NAMESPACE,
                     TRACED_ENV, WRITE_FAILED, bind_privately, cannot_become_nobody, cannot_mount_a_small_tmpfs,
                     cannot_run_unprivileged, cannot_trace, command_error, fault_test, main, needs)


class error_log(fault_test):
    PREVIOUS = b"error a previous run's failure, longer than the new line\n"
    LINE = b"warning " + INPUT_NOT_VALID + b"\n"

    def working_folder(self, log=True):
        cwd = self.path("cwd")
        os.mkdir(cwd)
        if log:
            with open(os.path.join(cwd, "errmsg.log"), "wb") as f:
                f.write(self.PREVIOUS)
            os.chmod(os.path.join(cwd, "errmsg.log"), 0o666)
        return cwd

    def fail_in(self, cwd, prefix=()):
        return self.run_driver(self.path("missing.nc"), self.out, prefix=prefix, cwd=cwd)

    @needs(cannot_run_unprivileged())
    def test_unwritable_log_goes_to_standard_error(self):
        os.mkdir(self.path("cwd"))
        os.chmod(self.path("cwd"), 0o555)
        result = self.unprivileged(self.path("missing.nc"), self.out, cwd=self.path("cwd"))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b"warning " + INPUT_NOT_VALID + b"\n"))
        self.assertEqual(os.listdir(self.path("cwd")), [])

    @needs(cannot_mount_a_small_tmpfs())
    def test_log_on_a_full_disk_goes_to_standard_error(self):
        cwd = self.path("cwd")
        os.mkdir(cwd)
        # Fill the tmpfs inside the namespace, then fail a request whose log must land there.
        script = [*self.in_small_tmpfs(cwd, "64k")[:-2],
                  f'mount -t tmpfs -o size=64k tmpfs "{cwd}" && cd "{cwd}" && {{ head -c 1M /dev/zero > fill; }} 2>/dev/null; exec "$@"',
                  "sh"]
        result = self.run_driver(self.path("missing.nc"), self.out, prefix=script, cwd=cwd)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b"warning " + INPUT_NOT_VALID + b"\n"))

    def test_concurrent_failures_leave_one_whole_log_line(self):
        source = self.write("part.nc")
        lines = {b"warning " + INPUT_NOT_VALID + b"\n", b"error " + OUTPUT_NOT_VALID + b"\n"}
        for _ in range(5):
            processes = [subprocess.Popen([self.driver, self.path("missing.nc") if i % 2 else source,
                                           self.out if i % 2 else self.path("nowhere"), "6", "0"], cwd=self.work)
                         for i in range(16)]
            for process in processes:
                self.assertEqual(process.wait(timeout=60), 0)
            with open(self.path("errmsg.log"), "rb") as log:
                self.assertIn(log.read(), lines)
            self.assertEqual(sorted(os.listdir(self.work)), ["driver", "errmsg.log", "out", "part.nc"])

    @needs(cannot_run_unprivileged())
    def test_written_in_place_where_the_folder_takes_no_new_file(self):
        # Another user's run: a read-only folder, and a sticky world-writable one, each holding a
        # log file that anyone may write.
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        for folder_mode in (0o555, 0o1777):
            cwd = self.working_folder()
            os.chmod(cwd, folder_mode)
            result = self.fail_in(cwd, prefix)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""), oct(folder_mode))
            with open(os.path.join(cwd, "errmsg.log"), "rb") as log:
                self.assertEqual(log.read(), self.LINE, oct(folder_mode))
            self.assertEqual(os.listdir(cwd), ["errmsg.log"])
            os.chmod(cwd, 0o755)
            shutil.rmtree(cwd)

    def test_symbolic_link_named_errmsg_log_is_kept(self):
        cwd = self.working_folder(log=False)
        with open(self.path("kept.log"), "wb") as f:
            f.write(self.PREVIOUS)
        os.symlink("../kept.log", os.path.join(cwd, "errmsg.log"))
        result = self.fail_in(cwd)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(os.readlink(os.path.join(cwd, "errmsg.log")), "../kept.log")
        with open(self.path("kept.log"), "rb") as log:
            self.assertEqual(log.read(), self.LINE)

    def test_fifo_named_errmsg_log_gets_the_line_as_it_stands(self):
        # The caller's reader gets the line through the FIFO, which stays; without a reader the tool does not wait
        # for one, and the line goes to standard error.
        cwd = self.working_folder(log=False)
        fifo = os.path.join(cwd, "errmsg.log")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            result = self.fail_in(cwd)
            self.assertEqual((result.returncode, result.stdout, result.stderr, os.read(reader, 4096)),
                             (0, b"", b"", self.LINE))
        finally:
            os.close(reader)
        result = self.fail_in(cwd)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", self.LINE))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(os.listdir(cwd), ["errmsg.log"])

    def test_fifo_whose_reader_does_not_read_is_not_waited_for(self):
        # The reader holds the FIFO open, full, and never reads: the run gives up after about a second and says
        # the line on standard error; when the reader then goes, no SIGPIPE ends a later run either.
        cwd = self.working_folder(log=False)
        fifo = os.path.join(cwd, "errmsg.log")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                try:
                    os.write(writer, b"\0" * 4096)
                except BlockingIOError:
                    break
            result = self.fail_in(cwd)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", self.LINE))
        finally:
            os.close(reader)
        result = self.fail_in(cwd)
        os.close(writer)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", self.LINE))

    def test_link_to_a_file_not_yet_there(self):
        # (where the link leads, the folders made first, status, standard error): the file is created through the
        # link, as a shell's redirection would; where its folder is missing, the line goes to standard error.
        cases = (("logs/cam.log", ("logs",), 0, b""), ("../shared/cam.log", ("../shared",), 0, b""),
                 ("missing/cam.log", (), 1, self.LINE))
        for target, folders, status, stderr in cases:
            cwd = self.working_folder(log=False)
            for folder in folders:
                os.mkdir(os.path.join(cwd, folder))
            link = os.path.join(cwd, "errmsg.log")
            os.symlink(target, link)
            result = self.fail_in(cwd)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (status, b"", stderr), target)
            self.assertEqual(os.readlink(link), target)
            if status == 0:
                with open(os.path.join(cwd, target), "rb") as log:
                    self.assertEqual(log.read(), self.LINE, target)
            else:
                self.assertEqual(os.listdir(cwd), ["errmsg.log"], target)
            shutil.rmtree(cwd)
            shutil.rmtree(self.path("shared"), ignore_errors=True)

    @needs(cannot_mount_a_small_tmpfs())
    def test_written_in_place_where_the_name_cannot_be_replaced(self):
        # (what the folder is, the shell that prepares it): a full disk, a file system without a free
        # inode, and a log file bind-mounted in from elsewhere, as containers map log files.
        cases = (("a full tmpfs", 'mount -t tmpfs -o size=64k tmpfs . && cd "$PWD" && cp ../previous errmsg.log && '
                                  '{ head -c 1M /dev/zero > fill; } 2>/dev/null || true'),
                 ("a tmpfs without free inodes", 'mount -t tmpfs -o nr_inodes=8 tmpfs . && cd "$PWD" && cp ../previous errmsg.log && '
                                                 'i=0; while touch "f$i" 2>/dev/null; do i=$((i + 1)); done'),
                 ("a bind-mounted file", 'cp ../previous ../bound.log && : > errmsg.log && '
                                         'mount --bind ../bound.log errmsg.log'))
        with open(self.path("previous"), "wb") as f:
            f.write(self.PREVIOUS)
        for what, prepare in cases:
            cwd = self.working_folder(log=False)
            script = prepare + ' && { "$@"; echo $? > ../status; cat errmsg.log > ../seen; }'
            if BIND_PRIVATELY_FIRST:
                self.assertIsNone(bind_privately(cwd))
            try:
                result = self.run_driver(self.path("missing.nc"), self.out, cwd=cwd,
                                         prefix=[*PRIVATE_MOUNT_NAMESPACE, "sh", "-c", script, "sh"])
            finally:
                if BIND_PRIVATELY_FIRST:
                    command_error(["umount", cwd])
            self.assertEqual((result.stdout, result.stderr), (b"", b""), what)
            with open(self.path("status"), "rb") as status, open(self.path("seen"), "rb") as seen:
                self.assertEqual((status.read(), seen.read()), (b"0\n", self.LINE), what)
            shutil.rmtree(cwd)

    @needs(cannot_become_nobody(), cannot_trace())
    def test_concurrent_runs_writing_in_place_leave_one_whole_line(self):
        # Another user's runs in a read-only folder: the first truncates the log and is held there
        # for half a second (less than the second's wait for its lock), while the second fails.
        cwd = self.working_folder()
        os.chmod(cwd, 0o555)
        os.mkdir(self.path("ro"), 0o555)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        slowed = subprocess.Popen(nobody + ["strace", "-f", "-o", "/dev/null", "-e", "inject=ftruncate:delay_exit=500000",
                                            self.driver, self.write("in.nc"), self.path("ro"), "6", "0"],
                                  cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
        deadline = time.monotonic() + 30
        while os.path.getsize(os.path.join(cwd, "errmsg.log")) != 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.fail_in(cwd, nobody).returncode, 0)
        self.assertEqual(slowed.communicate(timeout=60)[0], b"")
        with open(os.path.join(cwd, "errmsg.log"), "rb") as log:
            self.assertIn(log.read(), (self.LINE, b"error " + WRITE_FAILED + b"\n"))


if __name__ == "__main__":
    sys.exit(main())
