"""The fault suite's shared harness: the job driver's runs, the probes that name why a case cannot run here, and the
runner that reports which cases ran and which could not."""
import argparse
import functools
import hashlib
import os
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
SKIPPED = 77  # the groups' SKIP_RETURN_CODE in CTest: none of the group's cases could run
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# LeakSanitizer cannot run under ptrace; the sanitizer build's other checks stay on.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def command_error(argv):
    """None when the command succeeds, otherwise what it said (or why it could not start)."""
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    return None if result.returncode == 0 else (result.stderr.strip() or f"status {result.returncode}")


def step_error(argv, step=None):
    """None when the step succeeds, otherwise the step and the error it met, in the words of the program that met it."""
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except OSError as error:
        text = error.strerror or str(error)
    except subprocess.TimeoutExpired:
        text = "no answer in 30 s"
    else:
        if result.returncode == 0:
            return None
        text = " ".join(result.stderr.split()).removeprefix(os.path.basename(argv[0]) + ": ")
        text = text or f"status {result.returncode}"
    return f"{step or ' '.join(argv)}: {text}"


def opening_error(device):
    """Why this process cannot open a device for reading and writing, as a mount or a loop attachment must, or None."""
    try:
        os.close(os.open(device, os.O_RDWR))
    except OSError as error:
        return f"opening {device}: {error.strerror}"
    return None


def root_is_a_mount_point():
    try:
        with open("/proc/self/mountinfo") as mounts:
            return any(line.split()[4] == "/" for line in mounts)
    except OSError:
        return True  # unknown: no hint is better than a wrong one


def private_namespace_error():
    """Why this process cannot have a mount namespace of its own whose mounts stay private, or None."""
    error = step_error(["unshare", "--mount", "--propagation", "private", "true"],
                       "unshare --mount --propagation private")
    return error and error + ("" if root_is_a_mount_point() else ", / is not a mount point")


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
    """(command prefix, whether the folder is first bound privately, the step that failed) for a small tmpfs in a mount
    namespace of its own: root directly, or over a private bind in a chroot; anyone else in a user namespace."""
    probe = tempfile.mkdtemp(prefix="prtconv-mount-probe-")
    tmpfs = ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe]
    errors = []
    try:
        for words in (["unshare", "--mount", "--propagation", "private"],
                      ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
            errors.append(step_error(words + tmpfs, " ".join(words)))
            if errors[-1] is None:
                return words, False, None
        if os.geteuid() != 0:
            return None, False, errors[-1]
        first = errors[0] + ("" if root_is_a_mount_point() else ", / is not a mount point")
        error = bind_privately(probe)
        if error is not None:
            return None, False, f"{first}; then mount --bind of a folder onto itself, made private: {error}"
        try:
            words = ["unshare", "--mount", "--propagation", "unchanged"]
            error = step_error(words + tmpfs, " ".join(words))
            if error is None:
                return words, True, None
            return None, False, f"{first}; then over a private bind, {error}"
        finally:
            command_error(["umount", probe])
    finally:
        os.rmdir(probe)


PRIVATE_MOUNT_NAMESPACE, BIND_PRIVATELY_FIRST, NO_PRIVATE_MOUNT = private_mount_namespace()


@functools.cache
def syscall_number(name):
    """This machine's number of a system call, as /proc/PID/syscall shows it: the numbers differ by architecture, so
    the C library's headers name it, through the preprocessor that the build's compiler comes with."""
    result = subprocess.run(["cpp", "-P", "-"], input=f"#include <sys/syscall.h>\nSYS_{name}\n", capture_output=True,
                            text=True, check=True)
    return int(result.stdout.split()[-1])


@functools.cache
def cannot_trace():
    return step_error(["strace", "-o", "/dev/null", "true"])


@functools.cache
def cannot_become_nobody():
    return step_error(NOBODY + ["true"])


def cannot_run_unprivileged():
    """Root drops to nobody for the cases that need a user without its rights; anyone else is such a user."""
    return cannot_become_nobody() if os.geteuid() == 0 else None


def cannot_mount_a_small_tmpfs():
    return NO_PRIVATE_MOUNT and f"a small tmpfs in a private mount namespace: {NO_PRIVATE_MOUNT}"


def needs(*reasons):
    """Skips a case where one of its probes named a step that failed here; the first such step is its reason."""
    reason = next((reason for reason in reasons if reason), None)
    return unittest.skipIf(reason is not None, reason)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


class fault_test(unittest.TestCase):
    def setUp(self):
        self.bound = []
        self.work = tempfile.mkdtemp(prefix="prtconv-faults-")
        os.chmod(self.work, 0o777)
        self.driver = os.path.join(self.work, "driver")
        shutil.copy(DRIVER, self.driver)
        os.chmod(self.driver, 0o755)
        self.out = self.path("out")
        os.mkdir(self.out)
        os.chmod(self.out, 0o777)

    def tearDown(self):
        for folder in reversed(self.bound):
            command_error(["umount", folder])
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

    def unprivileged(self, *args, **kwargs):
        prefix = NOBODY if os.geteuid() == 0 else []
        return self.run_driver(*args, prefix=prefix, **kwargs)

    def in_small_tmpfs(self, folder, size="1m"):
        os.makedirs(folder, exist_ok=True)
        if BIND_PRIVATELY_FIRST:
            self.assertIsNone(bind_privately(folder))
            self.bound.append(folder)
        return [*PRIVATE_MOUNT_NAMESPACE, "sh", "-c",
                f'mount -t tmpfs -o size={size} tmpfs "{folder}" && exec "$@"', "sh"]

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
        # The part file may have no name yet, and in another mount namespace its path reads differently from here
        # (where the root is a bind mount or a chroot): it is the driver's file open for writing on the output
        # folder's file system.
        device = os.stat(self.out).st_dev
        sizes = []
        for pid in self.driver_pids(tracer):
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    status = os.stat(f"/proc/{pid}/fd/{fd}")
                    with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                        flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
                    # The marker a run holds while it announces a hidden name is no file being written.
                    announcing = os.readlink(f"/proc/{pid}/fd/{fd}").endswith(".pending")
                    if stat.S_ISREG(status.st_mode) and status.st_dev == device and not announcing and \
                            flags & os.O_ACCMODE != os.O_RDONLY:
                        sizes.append(status.st_size)
            except OSError:
                pass
        return sizes


def main():
    """Runs the calling file's cases (those named on the command line, as unittest takes them, or all) and names each
    one that could not run, with the step that failed. Status 0 when the cases that ran passed, SKIPPED when none could
    run, 1 on a failure, and in CI (CI set) on any case not run."""
    global DRIVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args, rest = parser.parse_known_args()
    DRIVER = os.path.abspath(args.driver)
    # Started as a background job or under nohup, this process ignores signals that the cases send, and the driver
    # would inherit that (and rightly keep it): they get their default back.
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.default_int_handler if sig == signal.SIGINT else signal.SIG_DFL)
    group = "faults." + os.path.splitext(os.path.basename(sys.argv[0]))[0]
    result = unittest.main(module="__main__", argv=[sys.argv[0], "-v"] + rest, exit=False).result
    # scripts/test_summary.py finds these lines in CTest's record of the run and shows them after it.
    for case, reason in result.skipped:
        print(f"{group}: {case.id().rsplit('.', 1)[-1]} could not run here: {reason}")
    ran = result.testsRun - len(result.skipped)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    if result.skipped and os.environ.get("CI"):
        print(f"{group}: {len(result.skipped)} of {result.testsRun} cases could not run, and in CI every case must")
        return 1
    if ran == 0:
        print(f"{group}: " + (f"none of its {result.testsRun} cases could" if result.testsRun > 1 else
                              "the case could not") + " run here: reported as skipped")
        return SKIPPED
    print(f"{group}: {ran} of {result.testsRun} cases ran and passed" +
          (f"; {len(result.skipped)} could not run here, named above" if result.skipped else ""))
    return 0
