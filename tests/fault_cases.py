#!/usr/bin/env python3
"""Faults provoked for real against a conversion process: no torn or partial part file, no temporary
file left (but after SIGKILL), exactly one correct errmsg.log line, no crash."""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

DRIVER = None  # the job driver: INPUT OUTPUT CHECK_VALUE [WAIT_MS], a real conversion without the real draw

INPUT_NOT_VALID = bytes.fromhex("69 6E 70 75 74 B2 BB CA C7 D3 D0 D0 A7 B5 C4 CE C4 BC FE")
OUTPUT_NOT_VALID = bytes.fromhex("6F 75 74 70 75 74 B2 BB CA C7 D3 D0 D0 A7 B5 C4 CE C4 BC FE BC D0")
SIMULATED = bytes.fromhex("B3 CC D0 F2 D6 B4 D0 D0 D2 EC B3 A3")
READ_FAILED = bytes.fromhex("69 6E 70 75 74 B6 C1 C8 A1 CA A7 B0 DC")
WRITE_FAILED = bytes.fromhex("6F 75 74 70 75 74 D0 B4 C8 EB CA A7 B0 DC")
FS_ERROR = bytes.fromhex("CE C4 BC FE CF B5 CD B3 B4 ED CE F3") + b": "
SUCCESS = b"file copied !\nrandom check 6 !\n"
MIB = 1 << 20


def command_works(argv):
    try:
        return subprocess.run(argv, capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


class fault_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="prtconv-faults-")
        os.chmod(self.work, 0o777)
        self.driver = os.path.join(self.work, "driver")
        shutil.copy(DRIVER, self.driver)
        os.chmod(self.driver, 0o755)
        self.out = self.path("out")
        os.mkdir(self.out)
        os.chmod(self.out, 0o777)

    def tearDown(self):
        for root, dirs, _ in os.walk(self.work):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data=b"G01 X1\n", mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(data)
        os.chmod(self.path(name), mode)
        return self.path(name)

    def run_driver(self, input_path, output, check=6, wait_ms=0, prefix=(), cwd=None, env=None):
        return subprocess.run(list(prefix) + [self.driver, input_path, output, str(check), str(wait_ms)],
                              cwd=cwd or self.work, capture_output=True, timeout=300, env=env)

    def assert_failed_with(self, result, line, cwd=None):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        with open(os.path.join(cwd or self.work, "errmsg.log"), "rb") as log:
            self.assertEqual(log.read(), line + b"\n")

    def assert_output_folder(self, names, folder=None):
        self.assertEqual(sorted(os.listdir(folder or self.out)), sorted(names))


@unittest.skipUnless(os.geteuid() != 0 or command_works(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"]),
                     "cannot drop privileges with setpriv")
class permission_faults(fault_test):
    def unprivileged(self, *args, **kwargs):
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        return self.run_driver(*args, prefix=prefix, **kwargs)

    def test_unreadable_input(self):
        source = self.write("secret.nc", mode=0o000)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + READ_FAILED)
        self.assert_output_folder([])

    def test_read_only_output_folder(self):
        source = self.write("part.nc")
        os.chmod(self.out, 0o555)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + WRITE_FAILED)
        self.assert_output_folder([])

    def test_stale_part_file_in_read_only_folder_is_kept(self):
        source = self.write("part.nc")
        with open(os.path.join(self.out, "part.prt"), "wb") as stale:
            stale.write(b"stale")
        os.chmod(self.out, 0o555)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + WRITE_FAILED)
        self.assert_output_folder(["part.prt"])

    def test_folders_that_cannot_be_searched(self):
        os.mkdir(self.path("locked"))
        source = self.write("locked/part.nc")
        os.chmod(self.path("locked"), 0o600)
        self.assert_failed_with(self.unprivileged(source, self.out), b"error " + FS_ERROR + b"Permission denied")
        good = self.write("part.nc")
        os.chmod(self.out, 0o666)
        self.assert_failed_with(self.unprivileged(good, self.out), b"error " + FS_ERROR + b"Permission denied")

    def test_unwritable_log_goes_to_standard_error(self):
        os.mkdir(self.path("cwd"))
        os.chmod(self.path("cwd"), 0o555)
        result = self.unprivileged(self.path("missing.nc"), self.out, cwd=self.path("cwd"))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b"warning " + INPUT_NOT_VALID + b"\n"))
        self.assertEqual(os.listdir(self.path("cwd")), [])


@unittest.skipUnless(command_works(["unshare", "-m", "true"]), "cannot make a private mount namespace (unshare -m)")
class full_disk(fault_test):
    def in_small_tmpfs(self, folder, size="1m"):
        os.makedirs(folder, exist_ok=True)
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                f'mount -t tmpfs -o size={size} tmpfs "{folder}" && exec "$@"', "sh"]

    def test_output_folder_fills_up(self):
        source = self.write("big.nc", os.urandom(4 * MIB))
        result = self.run_driver(source, self.out, prefix=self.in_small_tmpfs(self.out))
        self.assert_failed_with(result, b"error " + WRITE_FAILED)
        self.assert_output_folder([])

    def test_log_on_a_full_disk_goes_to_standard_error(self):
        cwd = self.path("cwd")
        os.mkdir(cwd)
        # Fill the tmpfs inside the namespace, then fail a request whose log must land there.
        script = [*self.in_small_tmpfs(cwd, "64k")[:-2],
                  f'mount -t tmpfs -o size=64k tmpfs "{cwd}" && cd "{cwd}" && {{ head -c 1M /dev/zero > fill; }} 2>/dev/null; exec "$@"',
                  "sh"]
        result = self.run_driver(self.path("missing.nc"), self.out, prefix=script, cwd=cwd)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b"warning " + INPUT_NOT_VALID + b"\n"))


# LeakSanitizer cannot run under ptrace; the sanitizer build's other checks stay on.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


@unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
class injected_faults(fault_test):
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

    def big_input(self):
        source = self.path("big.nc")
        block = os.urandom(MIB)
        with open(source, "wb") as f:
            for _ in range(1024):
                f.write(block)
        return source

    def start_slowed_copy(self, source):
        # Each copy call of 64 MiB returns 2 s late, so the copy is caught with a partial temporary file.
        strace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=copy_file_range,sendfile,write:delay_exit=2000000"]
        process = subprocess.Popen(strace + [self.driver, source, self.out, "6", "0"], cwd=self.work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            temporary = [n for n in os.listdir(self.out) if n.endswith(".tmp")]
            if temporary and os.path.getsize(os.path.join(self.out, temporary[0])) > 0:
                return process
            time.sleep(0.01)
        process.kill()
        self.fail("the copy never started")

    def test_sigkill_during_the_copy_leaves_no_part_file(self):
        process = self.start_slowed_copy(self.big_input())
        self.signal_driver(process, signal.SIGKILL)
        process.communicate(timeout=60)
        names = os.listdir(self.out)
        self.assertNotIn("big.prt", names)
        self.assertTrue(all(n.startswith(".prtconv-") and n.endswith(".tmp") for n in names), names)

    def test_signals_during_the_copy_remove_the_temporary_file(self):
        source = self.big_input()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            process = self.start_slowed_copy(source)
            self.signal_driver(process, sig)
            out, _ = process.communicate(timeout=60)
            # strace ends itself with the signal that ended the driver.
            self.assertEqual((process.returncode, out), (-sig, b""))
            self.assert_output_folder([])
            self.assertFalse(os.path.exists(self.path("errmsg.log")))

    def signal_driver(self, tracer, sig):
        for pid in subprocess.run(["pgrep", "-f", self.driver], capture_output=True, text=True).stdout.split():
            if int(pid) != tracer.pid:
                os.kill(int(pid), sig)

    def test_failed_flush_and_rename_remove_the_temporary_file(self):
        source = self.write("part.nc", os.urandom(MIB))
        # The first of each call is the part file's; errmsg.log's own come later.
        for injection in ("fsync:error=EIO:when=1", "rename:error=EIO:when=1", "ftruncate:error=EFBIG:when=1"):
            strace = ["strace", "-f", "-o", "/dev/null", "-e", f"inject={injection}"]
            result = self.run_driver(source, self.out, prefix=strace, env=TRACED_ENV)
            self.assert_failed_with(result, b"error " + WRITE_FAILED)
            self.assert_output_folder([])


class signals_and_concurrency(fault_test):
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


class large_inputs(fault_test):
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
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args, rest = parser.parse_known_args()
    DRIVER = os.path.abspath(args.driver)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
