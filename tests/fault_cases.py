#!/usr/bin/env python3
"""Faults provoked for real against a conversion process: no torn or partial part file, no temporary
file left (but after SIGKILL), exactly one correct errmsg.log line, no crash."""
import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import stat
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
SAME_FILE = bytes.fromhex("69 6E 70 75 74 D3 EB 6F 75 74 70 75 74 CA C7 CD AC D2 BB B8 F6 CE C4 BC FE")
FS_ERROR = bytes.fromhex("CE C4 BC FE CF B5 CD B3 B4 ED CE F3") + b": "
SUCCESS = b"file copied !\nrandom check 6 !\n"
MIB = 1 << 20
SKIPPED = 77  # the groups' SKIP_RETURN_CODE in CTest: a group in which a case could not run shows as skipped


def command_works(argv):
    try:
        return subprocess.run(argv, capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def command_error(argv):
    """None when the command succeeds, otherwise what it said (or why it could not start)."""
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    return None if result.returncode == 0 else (result.stderr.strip() or f"status {result.returncode}")


def bind_privately(folder):
    """Binds a folder onto itself and makes that mount private: a mount point of its own, whose mounts stay out of
    other namespaces, also where "/" is no mount point (a chroot) and so cannot be made private."""
    error = command_error(["mount", "--bind", folder, folder])
    if error is None:
        error = command_error(["mount", "--make-private", folder])
        if error is not None:
            command_error(["umount", folder])
    return error


def private_mount_namespace():
    """(command prefix, whether the folder is first bound privately, why there is none) for a small tmpfs in a mount
    namespace of its own: root directly, or over a private bind in a chroot; anyone else in a user namespace."""
    probe = tempfile.mkdtemp(prefix="prtconv-mount-probe-")
    tmpfs = ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe]
    errors = []
    try:
        for words in (["unshare", "--mount", "--propagation", "private"],
                      ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
            errors.append(command_error(words + tmpfs))
            if errors[-1] is None:
                return words, False, None
        if os.geteuid() != 0:
            return None, False, (f"not root, and no user namespace here (unshare -rm: {errors[-1]}); the kernel "
                                 "refuses them to a process in a chroot, and where they are turned off")
        error = bind_privately(probe)
        if error is not None:
            return None, False, f"unshare -m: {errors[0]}; binding a folder onto itself privately failed too: {error}"
        try:
            words = ["unshare", "--mount", "--propagation", "unchanged"]
            error = command_error(words + tmpfs)
            if error is None:
                return words, True, None
            return None, False, f"unshare -m: {errors[0]}; over a private bind too: {error}"
        finally:
            command_error(["umount", probe])
    finally:
        os.rmdir(probe)


PRIVATE_MOUNT_NAMESPACE, BIND_PRIVATELY_FIRST, NO_PRIVATE_MOUNT = private_mount_namespace()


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

    def run_driver(self, input_path, output, check=6, wait_ms=0, prefix=(), cwd=None, env=None, preexec_fn=None,
                   untrusted=False):
        # An untrusted run believes no file system's identities, as on FUSE.
        trust = ["untrusted"] if untrusted else []
        return subprocess.run(list(prefix) + [self.driver, input_path, output, str(check), str(wait_ms)] + trust,
                              cwd=cwd or self.work, capture_output=True, timeout=300, env=env, preexec_fn=preexec_fn)

    def assert_failed_with(self, result, line, cwd=None):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        with open(os.path.join(cwd or self.work, "errmsg.log"), "rb") as log:
            self.assertEqual(log.read(), line + b"\n")

    def assert_output_folder(self, names, folder=None):
        self.assertEqual(sorted(os.listdir(folder or self.out)), sorted(names))

    def driver_pids(self, tracer):
        # The driver run under strace: every process of its copy but the tracer itself.
        pids = subprocess.run(["pgrep", "-f", self.driver], capture_output=True, text=True).stdout.split()
        return [int(pid) for pid in pids if int(pid) != tracer.pid]

    def signal_driver(self, tracer, sig):
        for pid in self.driver_pids(tracer):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass  # it ended on its own meanwhile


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

    def test_unwritable_log_goes_to_standard_error(self):
        os.mkdir(self.path("cwd"))
        os.chmod(self.path("cwd"), 0o555)
        result = self.unprivileged(self.path("missing.nc"), self.out, cwd=self.path("cwd"))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b"warning " + INPUT_NOT_VALID + b"\n"))
        self.assertEqual(os.listdir(self.path("cwd")), [])


@unittest.skipUnless(PRIVATE_MOUNT_NAMESPACE, f"cannot mount a small tmpfs in a private mount namespace: {NO_PRIVATE_MOUNT}")
class full_disk(fault_test):
    def setUp(self):
        super().setUp()
        self.bound = []

    def tearDown(self):
        for folder in reversed(self.bound):
            command_error(["umount", folder])
        super().tearDown()

    def in_small_tmpfs(self, folder, size="1m"):
        os.makedirs(folder, exist_ok=True)
        if BIND_PRIVATELY_FIRST:
            self.assertIsNone(bind_privately(folder))
            self.bound.append(folder)
        return [*PRIVATE_MOUNT_NAMESPACE, "sh", "-c",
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

    def start_slowed_copy(self, source, injections=(), output=None, prefix=()):
        # Each copy call of 64 MiB returns 2 s late, so the process is caught with a partial part file.
        strace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=copy_file_range,sendfile,write:delay_exit=2000000",
                  *injections]
        process = subprocess.Popen([*prefix, *strace, self.driver, source, output or self.out, "6", "0"], cwd=self.work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(size > 0 for size in self.files_being_written(process)):
                return process
            time.sleep(0.01)
        process.kill()
        self.fail("the copy never started")

    def files_being_written(self, tracer):
        # The part file may have no name yet: it is found among the driver's open files.
        sizes = []
        for pid in self.driver_pids(tracer):
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(self.out + "/"):
                        sizes.append(os.stat(f"/proc/{pid}/fd/{fd}").st_size)
            except OSError:
                pass
        return sizes

    def test_sigkill_during_the_copy_leaves_nothing(self):
        process = self.start_slowed_copy(self.big_input())
        self.signal_driver(process, signal.SIGKILL)
        process.communicate(timeout=60)
        self.assert_output_folder([])

    def test_named_part_file_is_removed_by_every_catchable_signal(self):
        # Where unnamed files are refused (injected here for the first file made in the output
        # folder), the part file is named from the start and the handler removes it.
        source = self.big_input()
        refuse_unnamed = ["-P", self.out, "-e", "inject=openat:error=EOPNOTSUPP:when=1"]
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM,
                    signal.SIGPWR, signal.SIGSYS, signal.SIGRTMIN + 3):
            process = self.start_slowed_copy(source, refuse_unnamed, output="out")
            self.assertEqual(len([n for n in os.listdir(self.out) if n.endswith(".tmp")]), 1)
            self.signal_driver(process, sig)
            out, _ = process.communicate(timeout=60)
            # strace ends itself with the signal that ended the driver.
            self.assertEqual((process.returncode, out), (-sig, b""))
            self.assert_output_folder([])
            self.assertFalse(os.path.exists(self.path("errmsg.log")))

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

    @unittest.skipUnless(os.geteuid() == 0 and command_works(["unshare", "--mount", "--propagation", "private", "true"]),
                         "needs root and a private mount namespace to hide /proc")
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

    def test_output_folder_moved_during_the_copy_gets_the_whole_part_file(self):
        source = self.big_input()
        process = self.start_slowed_copy(source)
        os.rename(self.out, self.path("moved"))
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, out, err), (0, SUCCESS, b""))
        self.assertFalse(os.path.exists(self.out))
        self.assert_output_folder(["big.prt"], self.path("moved"))
        self.assertEqual(sha256(self.path("moved", "big.prt")), sha256(source))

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


class delivery(fault_test):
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

    @unittest.skipUnless(os.geteuid() != 0 or command_works(["setpriv", "--reuid=65534", "true"]),
                         "cannot drop privileges with setpriv")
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

    @unittest.skipUnless(PRIVATE_MOUNT_NAMESPACE, f"cannot mount a small tmpfs in a private mount namespace: {NO_PRIVATE_MOUNT}")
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

    @unittest.skipUnless(os.geteuid() == 0 and command_works(["strace", "-o", "/dev/null", "true"]),
                         "needs root for setpriv, and strace")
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


class stale_part_files(fault_test):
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

    @unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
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

    @unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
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

    @unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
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

    @unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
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


HOLD_ASIDE = """import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, b"stale")
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
signal.pause()
"""


@unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
class dead_runs_leftovers(fault_test):
    """What a run killed by SIGKILL leaves (as a power cut would): the next run in the folder removes it, or gives
    an entry held aside its name back; a live run's hidden files are never touched."""

    def hidden(self):
        return sorted(n for n in os.listdir(self.out) if n.startswith(".prtconv-"))

    def start_traced(self, injections):
        # The paths as given are relative, so that -P (absolute) matches only calls on descriptors.
        return subprocess.Popen(["strace", "-f", "-o", "/dev/null", *injections, self.driver, "job.nc", "out", "6",
                                 "0"], cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + 30
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"never {what}")
            time.sleep(0.005)

    def held_named(self):
        # Named from the start (the first file made in the output folder refused unnamed), its copy held.
        process = self.start_traced(["-P", self.out, "-P", self.path("job.nc"),
                                     "-e", "inject=openat:error=EOPNOTSUPP:when=1",
                                     "-e", "inject=copy_file_range,sendfile,write:delay_exit=3000000"])
        self.wait_for(self.hidden, "a hidden file")
        return process

    def held_before_rename(self, target):
        # Unnamed; another program takes the name during the link, so it is linked under a hidden name, and held
        # before the rename.
        process = self.start_traced(["-e", "inject=linkat:delay_enter=1000000:when=1",
                                     "-e", "inject=renameat,renameat2:delay_enter=5000000"])
        self.wait_for(lambda: any(self.in_syscall(pid, 265) for pid in self.driver_pids(process)), "at the link")
        with open(target, "wb") as f:
            f.write(b"another program's file")
        self.wait_for(self.hidden, "a hidden file")
        return process

    @staticmethod
    def in_syscall(pid, number):
        try:
            with open(f"/proc/{pid}/syscall") as f:
                return f.read().split(" ", 1)[0] == str(number)
        except OSError:
            return False

    def test_a_killed_runs_temporary_file_is_removed_by_the_next_run(self):
        data = os.urandom(300 * 1024 + 5)
        source = self.write("job.nc", data)
        target = os.path.join(self.out, "job.prt")
        for way, start in (("named", self.held_named), ("hidden link", lambda: self.held_before_rename(target))):
            process = start()
            self.signal_driver(process, signal.SIGKILL)
            process.communicate(timeout=60)
            self.assertEqual(len(self.hidden()), 1, way)
            result = self.run_driver(source, self.out)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, SUCCESS, b""), way)
            self.assert_output_folder(["job.prt"])
            with open(target, "rb") as f:
                self.assertEqual(f.read(), data, way)
            os.remove(target)

    def test_a_live_runs_hidden_file_is_left_alone(self):
        data = os.urandom(300 * 1024 + 5)
        self.write("job.nc", data)
        for way, start in (("named", self.held_named),
                           ("hidden link", lambda: self.held_before_rename(os.path.join(self.out, "job.prt")))):
            live = start()
            hidden = self.hidden()
            self.assertEqual(self.run_driver(self.write("other.nc"), self.out, check=3).returncode, 0)
            self.assertEqual(self.hidden(), hidden, way)
            self.assertEqual(live.communicate(timeout=60), (SUCCESS, b""), way)
            self.assert_output_folder(["job.prt"])
            with open(os.path.join(self.out, "job.prt"), "rb") as f:
                self.assertEqual(f.read(), data, way)
            os.remove(os.path.join(self.out, "job.prt"))

    def test_an_entry_a_killed_run_held_aside_gets_its_name_back(self):
        # A helper holds the entry aside as a run does (named after it, locked) and is killed, or stays alive.
        other = self.write("other.nc")
        refuse_rename_without_replace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"]
        cases = (
            ("killed, its name free", True, None, (), {"job.prt": b"stale"}),
            ("killed, its name taken since", True, b"new", (), {"ASIDE": b"stale", "job.prt": b"new"}),
            ("still alive", False, None, (), {"ASIDE": b"stale"}),
            ("killed, no rename without replacing", True, None, refuse_rename_without_replace,
             {"job.prt": b"stale"}),
            ("killed, no rename without replacing, its name taken", True, b"new", refuse_rename_without_replace,
             {"ASIDE": b"stale", "job.prt": b"new"}),
        )
        for what, killed, taken, prefix, expected in cases:
            aside = f".prtconv-{os.getpid()}-{random.getrandbits(64):016x}-job.prt.aside"
            holder = subprocess.Popen([sys.executable, "-c", HOLD_ASIDE, os.path.join(self.out, aside)],
                                      stdout=subprocess.PIPE)
            self.assertEqual(holder.stdout.readline(), b"held\n")
            if killed:
                holder.kill()
                holder.communicate()
            if taken:
                self.write("out/job.prt", taken)
            self.assertEqual(self.run_driver(other, self.out, check=3, prefix=prefix, env=TRACED_ENV).returncode, 0)
            found = {}
            for name in os.listdir(self.out):
                with open(os.path.join(self.out, name), "rb") as f:
                    found["ASIDE" if name == aside else name] = f.read()
            self.assertEqual(found, expected, what)
            if not killed:
                holder.kill()
                holder.communicate()
            for name in os.listdir(self.out):
                os.remove(os.path.join(self.out, name))


def fuse_works():
    # FUSE mounts and loop devices as root, in a private mount namespace.
    tools = ("losetup", "mkfs.exfat", "mount.exfat-fuse", "bindfs", "fusefat", "mkfs.vfat")
    return (os.geteuid() == 0 and os.path.exists("/dev/fuse") and os.path.exists("/dev/loop-control")
            and all(shutil.which(t) for t in tools)
            and command_works(["unshare", "--mount", "--propagation", "private", "true"]))


@unittest.skipUnless(fuse_works(), "needs root, /dev/fuse, /dev/loop-control, unshare and Debian's exfat-fuse, exfatprogs, bindfs, "
                     "fusefat and dosfstools")
class fuse_file_systems(fault_test):
    def in_namespace(self, script, *args):
        # The mounts live and die with the namespace; each script unmounts its own on the way out.
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", script, "sh",
                               self.driver, *args], cwd=self.work, capture_output=True, timeout=120, env=TRACED_ENV)

    def image(self, name, make):
        image = self.path(name)
        with open(image, "wb") as f:
            f.truncate(32 * MIB)
        subprocess.run([make, image], check=True, capture_output=True)
        os.mkdir(self.path("mnt"))
        return image

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_case_insensitive_exfat(self):
        # exfat-fuse gives Bracket.PRT and Bracket.prt two inode numbers, though they are one file.
        image = self.image("exfat.img", "mkfs.exfat")
        self.write("bracket.nc", b"new")
        script = """loop=$(losetup -f --show "$2"); trap 'umount mnt; losetup -d "$loop"' EXIT
mount.exfat-fuse "$loop" mnt
printf 'only copy' > mnt/Bracket.PRT
"$1" mnt/Bracket.PRT mnt 6 0 > stdout1; mv errmsg.log log1
ls -A mnt > listing1; cat mnt/Bracket.PRT > content1
printf 'stale' > mnt/BRACKET.prt
"$1" bracket.nc mnt 6 0 > stdout2
ls -A mnt > listing2; cat mnt/bracket.prt > content2
printf 'only copy' > mnt/stdin.PRT
"$1" /dev/stdin mnt 6 0 < mnt/stdin.PRT > stdout3; mv errmsg.log log3
ls -A mnt > listing3
"""
        result = self.in_namespace(script, image)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("stdout1"), self.read("log1")), (b"", b"error " + SAME_FILE + b"\n"))
        self.assertEqual((self.read("listing1"), self.read("content1")), (b"Bracket.PRT\n", b"only copy"))
        self.assertEqual((self.read("stdout2"), self.read("listing2"), self.read("content2")),
                         (SUCCESS, b"bracket.prt\n", b"new"))
        # A descriptor's file cannot be told from the entry here: refused, and no name changes.
        self.assertEqual((self.read("stdout3"), self.read("log3"), self.read("listing3")),
                         (b"", b"error " + SAME_FILE + b"\n", b"bracket.prt\nstdin.PRT\n"))

    def test_bindfs_mirror(self):
        # The mirror reports the same inode number on another device.
        os.mkdir(self.path("src"))
        os.mkdir(self.path("mnt"))
        self.write("src/x.prt", b"only copy")
        # Without attribute caching (attr_timeout=0), a cached name's fstat asks the file system too.
        for options in ("", "-o attr_timeout=0"):
            script = """bindfs $2 src mnt; trap 'umount mnt' EXIT
"$1" src/x.prt mnt 6 0 > stdout1; mv errmsg.log log1
"$1" mnt/x.prt src 6 0 > stdout2; mv errmsg.log log2
"""
            result = self.in_namespace(script, options)
            self.assertEqual(result.returncode, 0, result.stderr)
            for run in ("1", "2"):
                self.assertEqual((self.read("stdout" + run), self.read("log" + run)),
                                 (b"", b"error " + SAME_FILE + b"\n"), options)
            self.assertEqual((os.listdir(self.path("src")), self.read("src/x.prt")), (["x.prt"], b"only copy"), options)

    def test_descriptor_input_through_a_mirror_is_refused(self):
        # The mirror reports another identity for src/out/stdin.prt, the file's only name: removing it
        # would leave nothing should the run then fail.
        os.makedirs(self.path("src/out"))
        os.mkdir(self.path("mnt"))
        self.write("src/out/stdin.prt", b"only copy")
        script = """bindfs src mnt; trap 'umount mnt' EXIT
"$1" /dev/stdin mnt/out 3 0 < src/out/stdin.prt > stdout
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("stdout"), self.read("errmsg.log")), (b"", b"error " + SAME_FILE + b"\n"))
        self.assertEqual((os.listdir(self.path("src/out")), self.read("src/out/stdin.prt")), (["stdin.prt"], b"only copy"))

    @unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
    def test_a_name_taken_while_the_entry_is_aside_is_never_replaced(self):
        # bindfs knows no rename without replacing, so the entry's name is given back by a link, held
        # here for 3 s while another job delivers x.prt; the give-back must not replace that file.
        os.mkdir(self.path("src"))
        os.mkdir(self.path("mnt"))
        self.write("src/x.prt", b"only copy")
        script = """bindfs src mnt; trap 'umount mnt' EXIT
strace -f -o /dev/null -e inject=linkat:delay_enter=3000000:when=1 "$1" src/x.prt mnt 6 0 > stdout &
n=0; while ! ls -A src | grep -q 'x.prt.aside$' && [ $((n += 1)) -lt 1000 ]; do sleep 0.01; done
sleep 1; printf 'other job' > src/x.prt
wait
ls -A src > listing
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("stdout"), self.read("errmsg.log")), (b"", b"error " + WRITE_FAILED + b"\n"))
        listing = self.read("listing").decode().split()
        self.assertEqual(len(listing), 2, listing)
        aside = [n for n in listing if n != "x.prt"][0]
        self.assertRegex(aside, r"^\.prtconv-[0-9]+-[0-9a-f]{16}-x\.prt\.aside$")
        self.assertEqual((self.read("src/x.prt"), self.read("src/" + aside)), (b"other job", b"only copy"))

    def test_fuse_fat_takes_part_files(self):
        # fusefat refuses size changes that change nothing, and unnamed files.
        image = self.image("fat.img", "mkfs.vfat")
        data = os.urandom(3 * MIB + 11)
        self.write("part.nc", data)
        script = """fusefat -o rw+ "$2" mnt >/dev/null; trap 'umount mnt' EXIT
printf 'stale' > mnt/part.prt
"$1" part.nc mnt 6 0 > stdout
ls -A mnt > listing; cat mnt/part.prt > content
"""
        result = self.in_namespace(script, image)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("stdout"), self.read("listing"), self.read("content")),
                         (SUCCESS, b"part.prt\n", data))
        self.assertFalse(os.path.exists(self.path("errmsg.log")))


def local_file_systems_error():
    """Why loop images of ext4, XFS and Btrfs cannot be mounted here, or None."""
    if os.geteuid() != 0:
        return "not root: loop devices and mounts need it"
    for tool in ("losetup", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs"):
        if not shutil.which(tool):
            return f"{tool} is missing"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    return command_error(["unshare", "--mount", "--propagation", "private", "true"])


@unittest.skipIf(local_file_systems_error(), local_file_systems_error())
class local_file_systems(fault_test):
    # (file system, image size in MiB: XFS takes no less than 300)
    IMAGES = (("ext4", 64), ("xfs", 300), ("btrfs", 128))

    def in_namespace(self, script, *args):
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", script, "sh",
                               self.driver, *args], cwd=self.work, capture_output=True, timeout=300, env=TRACED_ENV)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    @unittest.skipUnless(command_works(["strace", "-o", "/dev/null", "true"]), "strace cannot trace here")
    def test_stale_part_file_removed_without_any_rename(self):
        self.write("p.nc", b"new")
        for fs_type, size in self.IMAGES + (("tmpfs", 0),):
            mount = 'mount -t tmpfs tmpfs mnt' if fs_type == "tmpfs" else f"""truncate -s {size}M img
mkfs.{fs_type} -q img >/dev/null 2>&1 || mkfs.{fs_type} img >/dev/null
loop=$(losetup -f --show img); mount "$loop" mnt"""
            script = f"""mkdir mnt
{mount}
trap 'umount mnt; [ -z "${{loop:-}}" ] || losetup -d "$loop"; rm -rf mnt img' EXIT
mkdir mnt/out; printf stale > mnt/out/p.prt
strace -f -o trace -e trace=rename,renameat,renameat2,unlinkat "$1" p.nc mnt/out 6 0 > stdout
ls -A mnt/out > listing; cat mnt/out/p.prt > content
"""
            result = self.in_namespace(script)
            self.assertEqual(result.returncode, 0, (fs_type, result.stderr))
            self.assertEqual((self.read("stdout"), self.read("listing"), self.read("content")),
                             (SUCCESS, b"p.prt\n", b"new"), fs_type)
            calls = [line for line in self.read("trace").decode().splitlines() if "(" in line]
            self.assertFalse([c for c in calls if "rename" in c], (fs_type, calls))
            self.assertEqual(len([c for c in calls if '"p.prt"' in c and "unlinkat" in c]), 1, (fs_type, calls))

    def test_overlay_lower_layer_stale_file_larger_than_the_upper_layers_room(self):
        # Removing a lower file needs only a whiteout; moving it would copy all 8 MiB up first.
        self.write("big.nc", b"new")
        script = """mkdir lower upper_fs mnt; mkdir lower/out
head -c 8388608 /dev/zero > lower/out/big.prt
mount -t tmpfs -o size=2m tmpfs upper_fs; mkdir upper_fs/upper upper_fs/work
mount -t overlay overlay -o lowerdir=lower,upperdir=upper_fs/upper,workdir=upper_fs/work mnt
trap 'umount mnt; umount upper_fs' EXIT
"$1" big.nc mnt/out 6 0 > stdout
ls -A mnt/out > listing; cat mnt/out/big.prt > content
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("stdout"), self.read("listing"), self.read("content")), (SUCCESS, b"big.prt\n", b"new"))
        self.assertFalse(os.path.exists(self.path("errmsg.log")))
        self.assertEqual(os.path.getsize(self.path("lower/out/big.prt")), 8 * MIB)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args, rest = parser.parse_known_args()
    DRIVER = os.path.abspath(args.driver)
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    if not result.wasSuccessful() or result.testsRun == 0:
        sys.exit(1)
    if result.skipped:
        print(f"{len(result.skipped)} of {result.testsRun} cases could not run here: the group is reported as skipped")
        sys.exit(SKIPPED)
