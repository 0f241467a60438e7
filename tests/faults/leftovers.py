#!/usr/bin/env python3
"""What a run killed by SIGKILL leaves (as a power cut would): the next run in the folder removes it, or gives an
entry held aside its name back; a live run's hidden files are never touched."""
import os
import signal
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, TESTS)
from hidden_names import MARKER, hidden_name  # noqa: E402
from harness import (NOBODY, SUCCESS, TRACED_ENV, cannot_run_unprivileged, cannot_trace, fault_test, main, needs,
                     syscall_number)

# A process namespace of its own with its own /proc, for any user (through a user namespace where not root).
OWN_PROCESS_NAMESPACE = ["unshare", *([] if os.geteuid() == 0 else ["--user", "--map-root-user"]), "--pid", "--fork",
                         "--mount", "--mount-proc"]


def own_process_namespace_error():
    """Why no process namespace of this process's own can be had here, or None."""
    result = subprocess.run([*OWN_PROCESS_NAMESPACE, "true"], capture_output=True, text=True)
    return None if result.returncode == 0 else f"{' '.join(OWN_PROCESS_NAMESPACE)}: {result.stderr.strip()}"


# A stand-in for a run holding an entry aside: named after it with its own process id, locked, its name printed.
HOLD_ASIDE = """import fcntl, os, signal, sys
sys.path.insert(0, sys.argv[2])
from hidden_names import hidden_name
name = hidden_name(os.getpid(), "-job.prt.aside")
fd = os.open(os.path.join(sys.argv[1], name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, b"stale")
fcntl.flock(fd, fcntl.LOCK_EX)
print(name, flush=True)
signal.pause()
"""

@needs(cannot_trace())
class leftovers(fault_test):
    def hidden(self):
        return sorted(n for n in os.listdir(self.out) if n.startswith(".prtconv-") and n != MARKER)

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
        # Named from the start (the first file made in the output folder refused unnamed: the second open there, after
        # the look for a marker of leftovers), its copy held.
        process = self.start_traced(["-P", self.out, "-P", self.path("job.nc"),
                                     "-e", "inject=openat:error=EOPNOTSUPP:when=2",
                                     "-e", "inject=copy_file_range,sendfile,write:delay_exit=3000000"])
        self.wait_for(self.hidden, "a hidden file")
        return process

    def held_before_rename(self, target):
        # Unnamed; another program takes the name during the link, so it is linked under a hidden name, and held
        # before the rename.
        process = self.start_traced(["-e", "inject=linkat:delay_enter=1000000:when=1",
                                     "-e", "inject=renameat,renameat2:delay_enter=5000000"])
        self.wait_for(lambda: any(self.in_syscall(pid, "linkat") for pid in self.driver_pids(process)), "at the link")
        with open(target, "wb") as f:
            f.write(b"another program's file")
        self.wait_for(self.hidden, "a hidden file")
        return process

    @staticmethod
    def in_syscall(pid, name):
        try:
            with open(f"/proc/{pid}/syscall") as f:
                return f.read().split(" ", 1)[0] == str(syscall_number(name))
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

    @needs(cannot_run_unprivileged())
    def test_a_write_only_entry_held_aside_by_a_live_run_is_left_alone(self):
        # Two runs of an ordinary user: run 1 holds a write-only stale part file aside (untrusted, so it is tested
        # by moving), its move returning 3 s late; run 2 sweeps meanwhile and must leave it for run 1 to settle.
        self.write("job.nc", b"new", mode=0o644)
        self.write("other.nc", b"other", mode=0o644)
        self.write("out/job.prt", b"stale", mode=0o200)
        prefix = []
        if os.geteuid() == 0:
            # Root reads any file: the runs are nobody's, and so are the folders they write.
            prefix = NOBODY
            os.chmod(self.work, 0o777)
            for path in (self.out, os.path.join(self.out, "job.prt")):
                os.chown(path, 65534, 65534)
        run1 = subprocess.Popen([*prefix, "strace", "-f", "-o", "/dev/null", "-e",
                                 "inject=renameat2:delay_exit=3000000:when=1", self.driver, "job.nc", "out", "6", "0",
                                 "untrusted"], cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=TRACED_ENV)
        self.wait_for(lambda: [n for n in self.hidden() if n.endswith("-job.prt.aside")], "the entry aside")
        run2 = self.run_driver(self.path("other.nc"), self.out, prefix=prefix)
        self.assertEqual((run2.returncode, run2.stdout), (0, SUCCESS))
        self.assertEqual(run1.communicate(timeout=60), (SUCCESS, b""))
        self.assertEqual(sorted(set(os.listdir(self.out)) - {MARKER}), ["job.prt", "other.prt"])
        with open(os.path.join(self.out, "job.prt"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        self.assertFalse(os.path.exists(self.path("errmsg.log")))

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
            # As a run does on a local file system, the aside is announced first.
            self.write("out/" + MARKER, b"+")
            holder = subprocess.Popen([sys.executable, "-c", HOLD_ASIDE, self.out, TESTS], stdout=subprocess.PIPE)
            aside = holder.stdout.readline().decode().strip()
            if killed:
                holder.kill()
                holder.communicate()
            if taken:
                self.write("out/job.prt", taken)
            self.assertEqual(self.run_driver(other, self.out, check=3, prefix=prefix, env=TRACED_ENV).returncode, 0)
            found = {}
            # The marker stays for as long as an entry is left aside.
            self.assertEqual(os.path.exists(os.path.join(self.out, MARKER)), "ASIDE" in expected, what)
            for name in set(os.listdir(self.out)) - {MARKER}:
                with open(os.path.join(self.out, name), "rb") as f:
                    found["ASIDE" if name == aside else name] = f.read()
            self.assertEqual(found, expected, what)
            if not killed:
                holder.kill()
                holder.communicate()
            for name in os.listdir(self.out):
                os.remove(os.path.join(self.out, name))

    def test_only_the_tools_own_hidden_files_go(self):
        # A user's files that merely look like hidden ones (no mark), in the output folder and the working folder,
        # and a crafted aside whose name would give a hidden name back, stay through runs that fail and succeed.
        dead = self.dead_process()
        mine = {f".prtconv-{dead}-0011223344556677.tmp": b"mine",
                f".prtconv-{dead}-0011223344556677-job.prt.aside": b"mine",
                hidden_name(dead, "-.prtconv-8-0011223344556677.tmp.aside"): b"crafted",
                hidden_name(dead, "-notes.txt.aside"): b"not a part file"}
        for folder in (self.out, self.work):
            for name, content in mine.items():
                self.write(os.path.join(folder, name), content)
            self.write(os.path.join(folder, MARKER), b"+")
        other = self.write("other.nc")
        for check in (3, 6, 3):
            self.assertEqual(self.run_driver(other, self.out, check=check).returncode, 0)
        for folder in (self.out, self.work):
            for name, content in mine.items():
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), content, (folder, name))

    def test_a_link_held_aside_by_a_killed_run_gets_its_name_back(self):
        # A stale part file that is a symbolic link carries no lock; the run's process id tells that it is dead.
        self.write("job.nc", b"new")
        os.symlink("elsewhere.prt", os.path.join(self.out, "job.prt"))
        # Untrusted, the link is moved aside; the move returns 3 s late, and the run is killed meanwhile.
        process = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:delay_exit=3000000:when=1",
                                    self.driver, "job.nc", "out", "3", "0", "untrusted"], cwd=self.work, env=TRACED_ENV)
        self.wait_for(lambda: [n for n in self.hidden() if n.endswith("-job.prt.aside")], "the link aside")
        self.signal_driver(process, signal.SIGKILL)
        process.wait(timeout=30)
        self.assertFalse(os.path.lexists(os.path.join(self.out, "job.prt")))
        self.assertEqual(self.run_driver(self.write("other.nc"), self.out, check=3).returncode, 0)
        self.assertEqual(os.readlink(os.path.join(self.out, "job.prt")), "elsewhere.prt")
        self.assertEqual(self.hidden(), [])

    @needs(own_process_namespace_error())
    def test_a_process_id_taken_again_since_does_not_keep_a_leftover(self):
        # Process ids come round again: a live process that started after a hidden file last changed is not the run
        # that made it. In a process namespace of its own the ids are known beforehand: the shell is 1, the first
        # sleep 2, the second, started after the file, 3.
        staged = hidden_name(3, ".tmp")
        script = f"""printf part > out/{staged}; printf + > out/{MARKER}
sleep 2.5; sleep 60 & later=$!
[ "$later" = 3 ] || echo "the later process is $later, not 3" >&2
"$1" other.nc out 3 0; kill $later
"""
        self.write("other.nc")
        result = subprocess.run([*OWN_PROCESS_NAMESPACE, "sh", "-ec", script, "sh", self.driver], cwd=self.work,
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.hidden(), [])

    @staticmethod
    def dead_process():
        child = subprocess.Popen(["true"])
        child.wait()
        return child.pid


if __name__ == "__main__":
    sys.exit(main())
