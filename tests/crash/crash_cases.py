#!/usr/bin/env python3
"""Power cuts at every instant of a delivery: each run is recorded block by block under a FUSE disk, every disk
state a power cut could leave is rebuilt, mounted, checked with the file system's own fsck, and its output folder
and errmsg.log classified."""
import argparse
import ctypes
import errno
import fcntl
import itertools
import json
import os
import pty
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
from bisect import bisect_right
from collections import Counter

SKIPPED = 77
KIB = 1024
BLOCK = 4 * KIB

OLD_LINE = b"error " + bytes.fromhex("6F 75 74 70 75 74 D0 B4 C8 EB CA A7 B0 DC") + b"\n"  # output写入失败
NEW_LINE = b"warning " + bytes.fromhex("B3 CC D0 F2 D6 B4 D0 D0 D2 EC B3 A3") + b"\n"  # 程序执行异常 (check value 3)
SUCCESS = b"file copied !\nrandom check 6 !\n"
HIDDEN_PREFIX = ".prtconv-"
# An entry held aside in the older form carries no name to give back, so the next run leaves it alone.
NAMELESS_ASIDE = re.compile(r"\.prtconv-[0-9]+-[0-9a-f]{16}\.aside")
NAMED_ASIDE = re.compile(r"\.prtconv-[0-9]+-[0-9a-f]{16}-(.+)\.aside")

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_CLR_FD = 0x4C01
LO_FLAGS_AUTOCLEAR = 4
LO_FLAGS_DIRECT_IO = 16
FICLONE = 0x40049409
FALLOC_FL_KEEP_SIZE = 1
FALLOC_FL_PUNCH_HOLE = 2
SYS_LINKAT = 265  # x86-64: the step at which the "taken" case gives the part file's name to another file

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.syncfs.argtypes = [ctypes.c_int]
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]


class skipped(Exception):
    """A step this machine cannot take (no /dev/fuse, no loop device, no right to mount): the run is skipped."""


class harness_fault(Exception):
    """The harness itself failed (an unmount refused, a recorder that died): never counted as a finding."""


class interrupted(Exception):
    """Ctrl+C (or SIGTERM, SIGHUP): everything set up so far is taken down in order."""


# These signals stay blocked in the harness and its children, and are looked for between two steps, so that an
# interrupt never falls between making a mount or loop device and noting it, nor kills a recorder that serves one.
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def die_with_the_harness():
    """Run in the program under test before it starts: should the harness be killed outright, it goes too."""
    libc.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG


def check_interrupt():
    if STOP_SIGNALS & signal.sigpending():
        raise interrupted()


def os_error(what):
    code = ctypes.get_errno()
    return OSError(code, f"{what}: {os.strerror(code)}")


def mount(source, target, fstype, options=""):
    if libc.mount(source.encode(), target.encode(), fstype.encode(), 0, options.encode()) != 0:
        raise os_error(f"mount -t {fstype} {source} {target}")


def umount(target):
    if libc.umount2(target.encode(), 0) != 0:
        raise harness_fault(str(os_error(f"umount {target}")))


# Loop devices are global: only those attached here are ever detached, and each is detached once unmounted.
attached_loops = {}


def attach_loop(image, direct_io=False):
    backing = os.open(image, os.O_RDWR | os.O_CLOEXEC)
    try:
        with open("/dev/loop-control", "rb") as control:
            for _ in range(50):
                number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
                device = f"/dev/loop{number}"
                loop_fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
                name = b"prtconv-crash".ljust(64, b"\0")
                # Cleared by the kernel once nothing holds it, should the harness itself be killed.
                flags = LO_FLAGS_AUTOCLEAR | (LO_FLAGS_DIRECT_IO if direct_io else 0)
                info = struct.pack("<5Q4I64s64s32s2Q", 0, 0, 0, 0, 0, 0, 0, 0, flags, name, b"", b"", 0, 0)
                try:
                    fcntl.ioctl(loop_fd, LOOP_CONFIGURE, struct.pack("<II", backing, 0) + info + bytes(64))
                except OSError as error:
                    os.close(loop_fd)
                    if error.errno == errno.EBUSY:  # another program took it first
                        continue
                    raise
                attached_loops[device] = loop_fd
                return device
    finally:
        os.close(backing)
    raise OSError(errno.EBUSY, "no free loop device")


def detach_loop(device):
    loop_fd = attached_loops.pop(device)
    try:
        fcntl.ioctl(loop_fd, LOOP_CLR_FD, 0)
    except OSError as error:
        raise harness_fault(f"detaching {device}: {error}") from None
    finally:
        os.close(loop_fd)


def copy_image(source, target):
    """A copy of a disk image: a clone sharing its blocks where the work area has them (XFS), else its data alone (an
    XFS image holds 64 MB of log, a copy of which is most of a state's time)."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        try:
            fcntl.ioctl(dst, FICLONE, src.fileno())
            return
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EXDEV, errno.EINVAL, errno.ENOTTY):
                raise
        size = os.fstat(src.fileno()).st_size
        dst.truncate(size)
        position = 0
        while position < size:
            try:
                start = os.lseek(src.fileno(), position, os.SEEK_DATA)
            except OSError as error:
                if error.errno == errno.ENXIO:
                    break
                raise
            end = os.lseek(src.fileno(), start, os.SEEK_HOLE)
            while start < end:
                start += os.copy_file_range(src.fileno(), dst.fileno(), end - start, start, start)
            position = end


# ---- the file systems ----

FILE_SYSTEMS = {
    # Inode tables and the journal are initialised at once, so no background thread writes during a run.
    "ext4": dict(size=64, mkfs=["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
                 fsck=["e2fsck", "-f", "-n"]),
    "xfs": dict(size=300, mkfs=["mkfs.xfs", "-q", "-f"], fsck=["xfs_repair", "-n", "-f", "-P", "-m", "64"]),
    "btrfs": dict(size=128, mkfs=["mkfs.btrfs", "-q", "-f"], fsck=["btrfs", "check", "--readonly"]),
}


def fsck(fs, image):
    result = subprocess.run(FILE_SYSTEMS[fs]["fsck"] + [image], capture_output=True, text=True, errors="replace")
    if result.returncode == 0:
        return None
    lines = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
    return f"fsck status {result.returncode}: " + " | ".join(lines[:4])


# ---- the log ----

def read_log(path):
    """The recorder's log as writes (offset, bytes, or None and a length for a zeroed range), the number of writes
    before each flush, and the number of flushes before each mark."""
    writes, flush_points, marks = [], [], {}
    with open(path, "rb") as f:
        data = f.read()
    position = 0
    while position < len(data):
        kind, length, offset = struct.unpack_from("<IIQ", data, position)
        position += 16
        kind = chr(kind)
        if kind == "W":
            writes.append((offset, data[position:position + length], length))
            position += length
        elif kind == "Z":
            writes.append((offset, None, length))
        elif kind == "F":
            flush_points.append(len(writes))
        elif kind == "M":
            marks[data[position:position + length].decode().strip()] = len(flush_points)
            position += length
        else:
            raise harness_fault(f"{path}: unknown record {kind!r} at byte {position - 16}")
    return writes, flush_points, marks


def split_into_blocks(writes):
    """Each 4 KiB block of a write as a write of its own: a disk may keep any of them."""
    units = []
    for offset, data, length in writes:
        start = offset
        while start < offset + length:
            end = min(offset + length, (start // BLOCK + 1) * BLOCK)
            piece = None if data is None else data[start - offset:end - offset]
            units.append((start, piece, end - start))
            start = end
    return units


def crash_states(writes, flush_points, sample, rng, torn):
    """Every state a power cut can leave, once each, as (writes known on disk, extra writes applied, torn write or
    None): after each flush, every prefix of the writes up to the next one, and subsets of them (all up to 8, else
    all but one, only one and `sample` drawn at random); where `torn`, each prefix with the next write's first half,
    for writes of two blocks or more."""
    windows = sorted(set([0] + flush_points))
    seen = set()
    for index, start in enumerate(windows):
        end = windows[index + 1] if index + 1 < len(windows) else len(writes)
        count = end - start
        if count == 0 and start != 0:
            continue
        members = range(start, end)
        subsets = [tuple(members[:j]) for j in range(count + 1)]
        if count <= 8:
            subsets += [s for r in range(count + 1) for s in itertools.combinations(members, r)]
        else:
            subsets += [tuple(m for m in members if m != left_out) for left_out in members]
            subsets += [(only,) for only in members]
            subsets += [tuple(sorted(rng.sample(members, rng.randrange(1, count)))) for _ in range(sample)]
        for subset in subsets:
            durable, extra = start, list(subset)
            # A subset that begins with the next writes in order is the longer prefix it equals.
            while extra and extra[0] == durable:
                durable += 1
                extra.pop(0)
            key = (durable, tuple(extra), None)
            if key not in seen:
                seen.add(key)
                yield key
        if torn:
            # A 4 KiB block is the unit every one of these file systems writes and trusts to arrive whole.
            for j in (j for j in range(count) if writes[start + j][2] >= 2 * BLOCK):
                key = (start + j, (), start + j)
                if key not in seen:
                    seen.add(key)
                    yield key


def apply_write(fd, write, half=False):
    offset, data, length = write
    if half:
        # Torn in half at a block boundary: the first half reached the disk, the rest did not.
        length = max(BLOCK, (length // 2) // BLOCK * BLOCK)
        data = None if data is None else data[:length]
    if data is None:
        if libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0:
            raise os_error("punching a hole")
    else:
        os.pwrite(fd, data, offset)


# ---- the cases ----

CASES = {
    # (stale part file before the run, check value, another file takes the name just before the link)
    "fresh": dict(stale=False, check=6, taken=False),
    "stale": dict(stale=True, check=6, taken=False),
    "taken": dict(stale=False, check=6, taken=True),
    "errmsg": dict(stale=True, check=3, taken=False),
}
TOOLS = ("prtconv", "naive", "cp+sync")
CANARIES = TOOLS[1:]
# Any recording shows the canaries' faults; another file's flushes would only add states.
CANARY_MODES = ("held", "paused", "plain")
# Each step that opens, changes the folder or writes the file returns late, so that a commit can fall between any two
# of them (an open with O_TRUNC empties a file as surely as ftruncate does).
HELD = ("open", "openat", "creat", "truncate", "write", "pwrite64", "copy_file_range", "sendfile", "fsync",
        "fdatasync", "linkat", "renameat", "renameat2", "unlinkat", "ftruncate")
# How each recording makes commits fall between the steps: "held", syncfs, which writes every dirty page first;
# "others", another file written and flushed, which commits the journal and names in it, but not this run's data
# still held in memory (as a periodic commit or any other program's fsync does); "paused", no commit but the tool's
# own, the steps held all the same, so that the end is marked the instant it is printed; "plain", not traced at all.
MODES = {"held": "syncfs", "others": "fsync", "paused": None, "plain": None}


def expectations(case):
    """(what the part file may be in any state, what it must be once the run has ended, the same for errmsg.log)."""
    setup = CASES[case]
    if setup["check"] <= 5:
        return {"old", "absent"}, {"old", "absent"}, {"old", "new"}, {"new"}
    before = {"absent", "new"} | ({"old"} if setup["stale"] or setup["taken"] else set())
    return before, {"new"}, {"old"}, {"old"}


def classify(content, new, old):
    if content is None:
        return "absent"
    if content == new:
        return "new"
    if old is not None and content == old:
        return "old"
    if not content:
        return "empty"
    if content.count(0) == len(content):
        return "zeros"
    if new.startswith(content):
        return "prefix"
    return "other"


def read_entry(path):
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(mode):
        return b"<not a regular file>"
    with open(path, "rb") as f:
        return f.read()


class run_context:
    """The paths of one run of the harness inside its private tmpfs."""

    def __init__(self, root, args):
        self.root = root
        self.args = args
        for name in ("fuse", "mnt", "look"):
            os.makedirs(os.path.join(root, name), exist_ok=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)


def make_base(ctx, fs, case, old_part):
    """The disk before the run: a fresh file system with out/ and work/ (holding the old errmsg.log line), and the
    stale part file where the case has one; made without the recorder, and checked."""
    image = ctx.path(f"base-{fs}-{case}.img")
    with open(image, "wb") as f:
        f.truncate(FILE_SYSTEMS[fs]["size"] << 20)
    result = subprocess.run(FILE_SYSTEMS[fs]["mkfs"] + [image], capture_output=True, text=True)
    if result.returncode != 0:
        raise harness_fault(f"{FILE_SYSTEMS[fs]['mkfs'][0]}: {result.stderr.strip()}")
    loop = attach_loop(image)
    try:
        try:
            mount(loop, ctx.path("look"), fs)
        except OSError as error:
            raise skipped(f"mounting a new {fs} file system: {error.strerror}") from None
        try:
            os.mkdir(ctx.path("look", "out"))
            os.mkdir(ctx.path("look", "work"))
            with open(ctx.path("look", "work", "errmsg.log"), "wb") as f:
                f.write(OLD_LINE)
            if CASES[case]["stale"]:
                with open(ctx.path("look", "out", "job.prt"), "wb") as f:
                    f.write(old_part)
        finally:
            umount(ctx.path("look"))
    finally:
        detach_loop(loop)
    problem = fsck(fs, image)
    if problem:
        raise harness_fault(f"the base {fs} image is not clean: {problem}")
    return image


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def calls_held(pid):
    """The calls the processes under `pid` are in, as /proc shows them ("running" for those in none)."""
    lines = []
    for child in children_of(pid):
        try:
            with open(f"/proc/{child}/syscall") as f:
                lines.append(f.read())
        except OSError:
            pass
        lines += calls_held(child)
    return tuple(line for line in lines if not line.startswith("running"))


def in_syscall(pid, number):
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split(" ", 1)[0] == str(number)
    except OSError:
        return False


def take_the_name(ctx, process):
    """Waits until the traced run is held at its link, then gives the part file's name to another complete file
    (written, flushed, renamed in, folder flushed), as another program might; False where the run never links."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        check_interrupt()
        if any(in_syscall(child, SYS_LINKAT) for child in children_of(process.pid)):
            out = ctx.path("mnt", "out")
            with open(os.path.join(out, "other.tmp"), "wb") as f:
                f.write(OTHER)
                f.flush()
                os.fsync(f.fileno())
            os.rename(os.path.join(out, "other.tmp"), os.path.join(out, "job.prt"))
            folder = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(folder)
            os.close(folder)
            return True
        time.sleep(0.005)
    if process.poll() is None:
        raise harness_fault("the run did not reach its link within 30 s")
    return False


def tool_command(ctx, tool, driver, case):
    target = ctx.path("mnt", "out", "job.prt")
    source = ctx.path("job.nc")
    if driver:
        return [driver, source, ctx.path("mnt", "out"), str(CASES[case]["check"]), "0"]
    if tool == "naive":
        return ["sh", "-c", 'cat "$0" > "$1"', source, target]
    return ["sh", "-c", 'cp "$0" "$1" && sync "$1"', source, target]


def record(ctx, fs, case, tool, driver, mode, base):
    """Runs the case on a copy of `base` served by the recorder; returns the log's path, what the run printed, what
    the run did wrong as a whole (not state by state) and how long the recording took."""
    started = time.monotonic()
    disk = ctx.path("disk.img")
    log = ctx.path(f"log-{fs}-{case}-{tool}-{mode}")
    copy_image(base, disk)
    # Not the recorder: should it die while its disk is mounted, as the last process of the namespace, tearing the
    # namespace down would wait on that disk for ever.
    recorder = subprocess.Popen([ctx.args.recorder, disk, log, ctx.path("fuse")], stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not os.path.ismount(ctx.path("fuse")):
            check_interrupt()
            if recorder.poll() is not None or time.monotonic() > deadline:
                raise skipped(f"the FUSE recorder could not mount: {recorder.stderr.read().decode().strip()}")
            time.sleep(0.01)
        loop = attach_loop(ctx.path("fuse", "disk"), ctx.args.direct_io)
        try:
            mount(loop, ctx.path("mnt"), fs)
            try:
                stdout, problems = run_case(ctx, tool, driver, case, mode)
            finally:
                umount(ctx.path("mnt"))
        finally:
            detach_loop(loop)
    finally:
        if os.path.ismount(ctx.path("fuse")):
            umount(ctx.path("fuse"))
        try:
            recorder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            recorder.kill()
            recorder.wait()
            raise harness_fault("the recorder did not end once unmounted") from None
    if recorder.returncode != 0:
        raise harness_fault(f"the recorder failed: {recorder.stderr.read().decode().strip()}")
    return log, stdout, problems, time.monotonic() - started


def run_case(ctx, tool, driver, case, mode):
    """Runs the tool, each step held for a moment (but in "plain" mode) while commits are made as MODES says; its
    output goes to a terminal, so that each line arrives as it is printed, and the instant `file copied !` arrives
    is marked in the log, as is the instant the tool ended. Returns what it printed and what it did wrong as a
    whole."""
    mnt = ctx.path("mnt")
    held = mode != "plain"
    delay = ctx.args.hold_ms * 1000
    held_calls = [call for call in HELD if not (CASES[case]["taken"] and call == "linkat")]
    injections = [f"inject={','.join(held_calls)}:delay_exit={delay}"] if held else []
    if CASES[case]["taken"]:
        # The link waits long enough for another program to take the name first.
        injections.append("inject=linkat:delay_enter=1500000" + (f":delay_exit={delay}" if held else ""))
    strace = []
    if injections:
        strace = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", f"trace={','.join(HELD)}"]
        for injection in injections:
            strace += ["-e", injection]
    stop = threading.Event()

    def force_commits():
        folder = os.open(mnt, os.O_RDONLY | os.O_DIRECTORY)
        other = os.open(os.path.join(mnt, "commits"), os.O_WRONLY | os.O_CREAT, 0o644)
        committed, seen, since = (), (), 0.0
        try:
            while not stop.wait(ctx.args.commit_ms / 1000):
                if MODES[mode] == "syncfs":
                    libc.syncfs(folder)  # writes nothing where nothing changed
                    continue
                # Another file's flush always writes, so it is made once each time the tool is held at a new step.
                now = calls_held(started[0].pid) if started else ()
                if now != seen:
                    seen, since = now, time.monotonic()
                elif now and now != committed and time.monotonic() - since >= ctx.args.commit_ms / 1000:
                    os.pwrite(other, b"c" * BLOCK, 0)
                    os.fsync(other)
                    committed = now
        finally:
            os.close(other)
            os.close(folder)

    def mark(text):
        with open(ctx.path("fuse", "mark"), "wb") as f:
            f.write(text.encode() + b"\n")

    output = bytearray()
    terminal, tool_side = pty.openpty()
    tty.setraw(tool_side)  # the bytes as written, no carriage returns added

    def read_output():
        printed = False
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # EIO: every holder of the other side has closed it
                break
            if not chunk:
                break
            output.extend(chunk)
            # The moment the caller learns the outcome: from here on a power cut must not lose it.
            if not printed and SUCCESS.split(b"\n")[0] + b"\n" in output:
                mark("printed")
                printed = True

    committer = threading.Thread(target=force_commits)
    reader = threading.Thread(target=read_output)
    problems = []
    process = None
    started = []
    stderr = open(ctx.path("stderr"), "w+b")
    try:
        if MODES[mode]:
            committer.start()
        # The C locale: fewer files opened (and held) by the copy programs.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", LC_ALL="C")
        try:
            process = subprocess.Popen(strace + tool_command(ctx, tool, driver, case), cwd=ctx.path("mnt", "work"),
                                       stdin=subprocess.DEVNULL, stdout=tool_side, stderr=stderr, env=env,
                                       start_new_session=True, preexec_fn=die_with_the_harness)
            started.append(process)
        finally:
            os.close(tool_side)
        reader.start()
        if CASES[case]["taken"] and not take_the_name(ctx, process):
            problems.append("the run never reached its link")
        deadline = time.monotonic() + 300
        while process.poll() is None:
            check_interrupt()
            if time.monotonic() > deadline:
                raise harness_fault(f"{tool} still running after 300 s")
            time.sleep(0.005)
    finally:
        if process is not None and process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        stop.set()
        if committer.is_alive():
            committer.join()
        if reader.is_alive():
            reader.join(10)
        os.close(terminal)
        stderr.seek(0)
        errors = stderr.read()
        stderr.close()
    if process.returncode != 0 or errors:
        raise harness_fault(f"{tool} ended with status {process.returncode}: {errors.decode(errors='replace')}")
    mark("exited")
    return bytes(output), problems


def look_at_state(ctx, fs, image, new, old):
    """Mounts one crash state read-write (so that its journal or log is replayed), classifies what the output
    folder and errmsg.log hold, unmounts it and runs fsck; returns the findings."""
    found = {}
    loop = attach_loop(image)
    try:
        try:
            mount(loop, ctx.path("look"), fs)
        except OSError as error:
            found["mount"] = error.strerror
        else:
            try:
                out = ctx.path("look", "out")
                found["part"] = classify(read_entry(os.path.join(out, "job.prt")), new, old)
                found["log"] = classify(read_entry(ctx.path("look", "work", "errmsg.log")), NEW_LINE, OLD_LINE)
                hidden = sorted(n for folder in ("out", "work") for n in os.listdir(ctx.path("look", folder))
                                if n.startswith(HIDDEN_PREFIX))
                if hidden:
                    found["hidden"] = [describe_hidden(ctx, name, new, old) for name in hidden]
                    found["after_next_run"] = next_run_sweeps(ctx)
            finally:
                umount(ctx.path("look"))
    finally:
        detach_loop(loop)
    problem = fsck(fs, image)
    if problem:
        found["fsck"] = problem
    return found


def describe_hidden(ctx, name, new, old):
    """A hidden entry as the report shows it: its name, what it holds, and whether it is the part file too."""
    folder = "out" if os.path.lexists(ctx.path("look", "out", name)) else "work"
    entry = os.lstat(ctx.path("look", folder, name))
    try:
        part = os.lstat(ctx.path("look", "out", "job.prt"))
        same = (part.st_dev, part.st_ino) == (entry.st_dev, entry.st_ino)
    except FileNotFoundError:
        same = False
    content = read_entry(ctx.path("look", folder, name))
    what = classify(content, new, old) if folder == "out" else classify(content, NEW_LINE, OLD_LINE)
    kind = " nameless aside" if NAMELESS_ASIDE.fullmatch(name) else ""
    return f"{folder}/{name}{kind} ({what}, {entry.st_nlink} links{', the part file itself' if same else ''})"


def next_run_sweeps(ctx):
    """Runs the tool once more in the state's folders, on another input, and says what it left of the hidden
    entries: nothing but asides of the older form, and every entry held aside back under its name where that was
    free."""
    asides = {}
    for folder in ("out", "work"):
        names = os.listdir(ctx.path("look", folder))
        for name in names:
            named = NAMED_ASIDE.fullmatch(name)
            if named and named[1] not in names:
                asides[f"{folder}/{named[1]}"] = read_entry(ctx.path("look", folder, name))
    result = subprocess.run([ctx.args.driver, ctx.path("other.nc"), ctx.path("look", "out"), "3", "0"],
                            cwd=ctx.path("look", "work"), capture_output=True)
    if result.returncode != 0:
        return f"the next run ended with status {result.returncode}"
    left = sorted(n for folder in ("out", "work") for n in os.listdir(ctx.path("look", folder))
                  if n.startswith(HIDDEN_PREFIX) and not NAMELESS_ASIDE.fullmatch(n))
    if left:
        return "left: " + " ".join(left)
    for original, content in sorted(asides.items()):
        if read_entry(ctx.path("look", original)) != content:
            return f"{original} was not given back"
    return None


def violations(found, must_have_ended, case):
    part_any, part_ended, log_any, log_ended = expectations(case)
    problems = []
    if "mount" in found:
        problems.append("unmountable: " + found["mount"])
    if "fsck" in found:
        problems.append(found["fsck"])
    if "part" in found:
        allowed = part_ended if must_have_ended else part_any
        if found["part"] not in allowed:
            problems.append(f"part file {found['part']}" + (" after the run ended" if must_have_ended else ""))
        allowed = log_ended if must_have_ended else log_any
        if found["log"] not in allowed:
            problems.append(f"errmsg.log {found['log']}" + (" after the run ended" if must_have_ended else ""))
    if found.get("after_next_run"):
        problems.append("hidden entries after the next run: " + found["after_next_run"])
    return problems


def state_name(durable, extra, torn):
    """A crash state as the report names it: the writes known on disk, then the others that reached it."""
    name = {0: "no write", 1: "write 0"}.get(durable, f"writes 0-{durable - 1}")
    if extra:
        name += " + " + ",".join(str(i) for i in extra)
    if torn is not None:
        name += f" + half of {torn}"
    return name


def replay(ctx, fs, case, base, log, new, old):
    """Rebuilds and checks every crash state of one recording; returns the figures."""
    started = time.monotonic()
    writes, flush_points, marks = read_log(log)
    if not writes:
        raise harness_fault(f"{os.path.basename(log)} holds no write: nothing was recorded")
    if ctx.args.blocks:
        # Flush points count writes, so they are recounted in blocks.
        counts = [0]
        for write in writes:
            counts.append(counts[-1] + len(split_into_blocks([write])))
        flush_points = [counts[p] for p in flush_points]
        writes = split_into_blocks(writes)
    if "exited" not in marks:
        raise harness_fault("the log holds no end of the run")
    # The end is the first sign of it the caller could have: the outcome printed, else the tool's exit.
    ended_after = min(marks.values())
    rng = random.Random(f"{ctx.args.seed}-{os.path.basename(log)}")
    states = list(crash_states(writes, flush_points, ctx.args.sample, rng, ctx.args.torn))
    if ctx.args.max_states and len(states) > ctx.args.max_states:
        # Every in-order state stays; the others are drawn.
        in_order = [s for s in states if not s[1] and s[2] is None]
        others = [s for s in states if s[1] or s[2] is not None]
        drawn = rng.sample(others, max(0, min(len(others), ctx.args.max_states - len(in_order))))
        states = in_order + drawn
    durable_image = ctx.path("durable.img")
    scratch = ctx.path("state.img")
    copy_image(base, durable_image)
    durable_fd = os.open(durable_image, os.O_RDWR)
    applied = 0
    figures = Counter()
    classes = Counter()
    examples = []
    try:
        for durable, extra, torn in sorted(states, key=lambda s: s[0]):
            check_interrupt()
            while applied < durable:
                apply_write(durable_fd, writes[applied])
                applied += 1
            copy_image(durable_image, scratch)
            state_fd = os.open(scratch, os.O_RDWR)
            try:
                for index in extra:
                    apply_write(state_fd, writes[index])
                if torn is not None:
                    apply_write(state_fd, writes[torn], half=True)
            finally:
                os.close(state_fd)
            must_have_ended = bisect_right(flush_points, durable) >= ended_after
            found = look_at_state(ctx, fs, scratch, new, old)
            classes[f"part {found.get('part', '-')}"] += 1
            classes[f"log {found.get('log', '-')}"] += 1
            if "hidden" in found:
                figures["with hidden entries"] += 1
                if any(" nameless aside" in h for h in found["hidden"]):
                    figures["with nameless asides"] += 1
            problems = violations(found, must_have_ended, case)
            if problems and "hidden" in found:
                problems.append("hidden: " + ", ".join(found["hidden"]))
            figures["states"] += 1
            if problems:
                figures["violations"] += 1
                # What each of the harness's rules adds: states out of order, and the end of the run.
                if not extra and torn is None:
                    figures["in order"] += 1
                if violations(found, False, case):
                    figures["without the end"] += 1
                if len(examples) < 5:
                    examples.append(f"{state_name(durable, extra, torn)} (flush {bisect_right(flush_points, durable)}"
                                    f" of {len(flush_points)}, the end after flush {ended_after}): "
                                    + "; ".join(problems))
        # The recorder's own image is the log applied in full: a check of both.
        for write in writes[applied:]:
            apply_write(durable_fd, write)
    finally:
        os.close(durable_fd)
    if subprocess.run(["cmp", "-s", durable_image, ctx.path("disk.img")]).returncode != 0:
        raise harness_fault("the log applied to the base image is not the recorded image")
    bounds = sorted(set([0] + flush_points + [len(writes)]))
    return dict(writes=len(writes), flushes=len(flush_points), states=figures["states"],
                largest_window=max(b - a for a, b in zip(bounds, bounds[1:])) if len(bounds) > 1 else 0,
                largest_write=max(length for _, _, length in writes),
                violations=figures["violations"], in_order=figures["in order"],
                without_end=figures["without the end"], hidden=figures["with hidden entries"],
                nameless=figures["with nameless asides"],
                classes=dict(sorted(classes.items())), examples=examples, seconds=time.monotonic() - started)


OTHER = b"another program's file\n" * 100


def jobs(args, mistakes):
    """Each program run: the tools asked for, then the job driver with each deliberate mistake on the cases and modes
    its patch names."""
    for tool in args.tools:
        modes = args.modes if tool == "prtconv" else [mode for mode in args.modes if mode in CANARY_MODES]
        yield dict(tool=tool, label=tool, driver=args.driver if tool == "prtconv" else None, mistake=None,
                   cases=args.cases, modes=modes)
    for mistake in mistakes:
        if "driver" in mistake:
            yield dict(tool="prtconv", label=mistake["name"], driver=mistake["driver"], mistake=mistake["name"],
                       cases=mistake["cases"], modes=mistake["modes"])


def run_all(ctx, mistakes):
    args = ctx.args
    rng = random.Random(args.seed)
    new = rng.randbytes(args.size)
    old = rng.randbytes(50 * KIB + 7)
    with open(ctx.path("job.nc"), "wb") as f:
        f.write(new)
    with open(ctx.path("other.nc"), "wb") as f:
        f.write(b"G01 X1\n")
    results = []
    for fs in args.fs:
        bases = {}
        for job in jobs(args, mistakes):
            for case in job["cases"]:
                tool = job["tool"]
                if tool != "prtconv" and (CASES[case]["check"] <= 5 or CASES[case]["taken"]):
                    continue  # a copy program has no failure to report, nor a link to wait at
                if case not in bases:
                    bases[case] = make_base(ctx, fs, case, old)
                for mode in job["modes"]:
                    check_interrupt()
                    log, stdout, problems, record_seconds = record(ctx, fs, case, tool, job["driver"], mode,
                                                                   bases[case])
                    if job["driver"]:
                        expected = SUCCESS if CASES[case]["check"] > 5 else b""
                        if stdout != expected and not job["mistake"]:
                            raise harness_fault(f"{fs} {case}: the run printed {stdout!r}")
                        if stdout != expected:
                            problems.append(f"the run printed {stdout!r}")
                    old_part = OTHER if CASES[case]["taken"] else old
                    figures = replay(ctx, fs, case, bases[case], log, new, old_part)
                    figures.update(fs=fs, case=case, tool=tool, label=job["label"], mistake=job["mistake"], mode=mode,
                                   record_seconds=record_seconds, problems=problems)
                    results.append(figures)
                    print(f"{fs:5} {job['label']:17} {case:6} {mode:6} {figures['states']:4} states "
                          f"{figures['violations']:4} violations {figures['hidden']:3} with hidden entries "
                          f"({figures['nameless']} nameless asides) {figures['writes']:3} writes "
                          f"{figures['flushes']:3} flushes  record {record_seconds:4.1f} s replay "
                          f"{figures['seconds']:5.1f} s", flush=True)
                    shown = figures["examples"] if tool == "prtconv" and not job["mistake"] else figures["examples"][:1]
                    for line in problems + shown:
                        print(f"      {line}", flush=True)
                    os.remove(log)
        for base in bases.values():
            os.remove(base)
    return results


def rules_needed(rows):
    """The rules of the harness without which these rows (a mistake on one file system) would show nothing: the
    states out of order, and the end of the run (a run-wide problem needs neither)."""
    if not any(row["violations"] for row in rows) or any(row["problems"] for row in rows):
        return []
    return [rule for rule, key in (("reordering", "in_order"), ("the end", "without_end"))
            if not sum(row[key] for row in rows)]


def verdict(results, mistakes, args):
    """The last lines of the run: the figures a reader needs and PASS or FAIL; 0 when the tool has no violation,
    every canary shows some on every file system and every mistake is caught."""
    failures = []
    systems = [fs for fs in args.fs if any(row["fs"] == fs for row in results)]
    print("\n== verdict ==")
    tool_rows = [row for row in results if row["tool"] == "prtconv" and not row["mistake"]]
    if tool_rows:
        cases = [case for case in args.cases if any(row["case"] == case for row in tool_rows)]
        print("prtconv: states checked / states that break the promise (every mode), each must be 0")
        print(f"  {'':6}" + "".join(f"{case:>14}" for case in cases))
        for fs in systems:
            cells = []
            for case in cases:
                rows = [row for row in tool_rows if row["fs"] == fs and row["case"] == case]
                bad = sum(row["violations"] + len(row["problems"]) for row in rows)
                cells.append(f"{sum(row['states'] for row in rows):>9} / {bad:<2}")
                if bad:
                    failures.append(f"prtconv breaks the promise in {bad} states on {fs} ({case})")
            print(f"  {fs:6}" + "".join(cells))
    canaries = [tool for tool in CANARIES if any(row["tool"] == tool for row in results)]
    if canaries:
        print("canaries (programs that do not keep it): states that break the promise, each must be more than 0")
        print(f"  {'':6}" + "".join(f"{tool:>16}" for tool in canaries))
        for fs in systems:
            cells = []
            for tool in canaries:
                rows = [row for row in results if row["fs"] == fs and row["tool"] == tool]
                bad = sum(row["violations"] for row in rows)
                cells.append(f"{bad:>7} of {sum(row['states'] for row in rows):<5}")
                if not bad:
                    failures.append(f"the canary {tool} shows no violation on {fs}: the harness would miss a fault")
            print(f"  {fs:6}" + "".join(cells))
    for tool in canaries + (["prtconv"] if tool_rows else []):
        if not any(row["tool"] == tool and row["writes"] for row in results):
            failures.append(f"no recording of {tool} holds a write")
    if mistakes:
        print("mistakes (the job driver built with one each): states that show it, it must be caught")
        needs = {"reordering": [], "the end": []}
        print(f"  {'':18} {'':6}  " + "  ".join(f"{fs:>12}" for fs in systems))
        for mistake in mistakes:
            name = mistake["name"]
            if "problem" in mistake:
                print(f"  {name:18} FAIL  {mistake['problem']}")
                failures.append(f"the mistake {name} was not built: {mistake['problem']}")
                continue
            rows = [row for row in results if row["mistake"] == name]
            caught = any(row["violations"] or row["problems"] for row in rows)
            counts = []
            for fs in systems:
                on_fs = [row for row in rows if row["fs"] == fs]
                bad = sum(row["violations"] + len(row["problems"]) for row in on_fs)
                counts.append(f"{bad:>4} of {sum(row['states'] for row in on_fs):<4}")
                for rule in rules_needed(on_fs):
                    needs[rule].append(f"{name} on {fs}")
            print(f"  {name:18} {'caught' if caught else 'MISSED'}  {'  '.join(counts)}  ({mistake['what']})")
            shown = next((row for row in rows if row["problems"] or row["examples"]), None)
            if shown:
                print(f"  {'':18} e.g. {shown['fs']} {shown['case']} {shown['mode']}: "
                      f"{(shown['problems'] + shown['examples'])[0]}")
            if not caught:
                failures.append(f"the mistake {name} ({mistake['what']}) is no longer caught")
        print(f"  caught only through the end of the run: {', '.join(needs['the end']) or 'none'}")
        print(f"  caught only in states out of order: {', '.join(needs['reordering']) or 'none'}")
        # Each file system here flushes before it commits, so reordering shows its own faults, not the tool's.
        if args.check_rules and all("driver" in m for m in mistakes) and not needs["the end"]:
            failures.append("no mistake needs the end of the run: that rule of the harness is not checked")
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"crash: {'FAIL' if failures else 'PASS'} ({sum(row['states'] for row in results)} states)")
    return 1 if failures else 0


def preflight():
    """The steps without which no crash state can be made here; each names itself when it fails."""
    if os.geteuid() != 0:
        raise skipped("root: mounting file systems and attaching loop devices need it")
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        raise skipped(f"opening /dev/fuse: {error.strerror}") from None
    try:
        with open("/dev/loop-control", "rb") as control:
            fcntl.ioctl(control, LOOP_CTL_GET_FREE)
    except OSError as error:
        raise skipped(f"a free loop device from /dev/loop-control: {error.strerror}") from None
    for tool in ("strace", "cmp", "ninja", "mkfs.ext4", "e2fsck", "mkfs.xfs", "xfs_repair", "mkfs.btrfs",
                 "btrfs"):
        if not shutil.which(tool):
            raise harness_fault(f"{tool} is missing (make crash installs it)")


def in_namespace(args):
    root = args.root
    area_loop = None
    with open(args.manifest) as f:
        mistakes = json.load(f)
    try:
        mount("tmpfs", root, "tmpfs", "size=4g,mode=0700")
    except OSError as error:
        raise skipped(f"mounting a tmpfs: {error.strerror}") from None
    try:
        # The work area: an XFS in memory, so that a state's image is a clone of the last one on disk.
        area = os.path.join(root, "area")
        os.mkdir(area)
        with open(os.path.join(root, "area.img"), "wb") as f:
            f.truncate(16 << 30)
        if subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", os.path.join(root, "area.img")],
                          capture_output=True).returncode == 0:
            area_loop = attach_loop(os.path.join(root, "area.img"))
            try:
                mount(area_loop, area, "xfs")
            except OSError:
                detach_loop(area_loop)
                area_loop = None
        ctx = run_context(area, args)
        try:
            started = time.monotonic()
            results = run_all(ctx, mistakes)
            print(f"{sum(r['states'] for r in results)} crash states in {time.monotonic() - started:.0f} s")
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(results, f, indent=1)
            return verdict(results, mistakes, args)
        finally:
            for name in ("look", "mnt", "fuse"):
                if os.path.ismount(ctx.path(name)):
                    umount(ctx.path(name))
            for device in [d for d in attached_loops if d != area_loop]:
                detach_loop(device)
            if area_loop:
                umount(area)
                detach_loop(area_loop)
    finally:
        umount(root)


def build_mistakes(args):
    """The job drivers with a mistake each, and a manifest of them for the run in the namespace."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mistakes  # pylint: disable=import-outside-toplevel
    work = os.path.join(args.build_dir, "crash-mistakes")
    built = mistakes.build_all(args.mistakes, os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), args.build_dir, work) if args.mistakes else []
    bounds = argparse.ArgumentParser(prog="Run:")
    bounds.add_argument("--cases", type=lambda s: s.split(","), required=True)
    bounds.add_argument("--modes", type=lambda s: s.split(","), required=True)
    for mistake in built:
        run = bounds.parse_args(mistake["run"])
        mistake.update(cases=run.cases, modes=run.modes)
    manifest = os.path.join(work, "manifest.json")
    os.makedirs(work, exist_ok=True)
    with open(manifest, "w") as f:
        json.dump(built, f, indent=1)
    return manifest


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--driver", required=True, help="the job driver: INPUT OUTPUT CHECK_VALUE [WAIT_MS]")
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--fs", default="ext4,xfs,btrfs", type=lambda s: [word for word in s.split(",") if word])
    parser.add_argument("--cases", default=",".join(CASES), type=lambda s: [word for word in s.split(",") if word])
    parser.add_argument("--tools", default=",".join(TOOLS), type=lambda s: [word for word in s.split(",") if word])
    parser.add_argument("--modes", default="held,others,paused", type=lambda s: s.split(","),
                        help="held: steps held while syncfs forces commits; others: while another file's fsync "
                             "does; paused: held, the tool's own flushes only; plain: not traced")
    parser.add_argument("--mistakes", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "mistakes"),
                        help="a folder of patches, each a mistake the run must catch ('' for none)")
    parser.add_argument("--build-dir", default="build/debug",
                        help="the debug build the job driver comes from (its compile commands build the mistakes)")
    parser.add_argument("--no-rule-check", dest="check_rules", action="store_false",
                        help="do not require some mistake to be caught only through the end of the run")
    parser.add_argument("--size", type=int, default=200 * KIB + 1234, help="bytes of the input")
    parser.add_argument("--sample", type=int, default=16, help="random subsets of a window of more than 8 writes")
    parser.add_argument("--max-states", type=int, default=0,
                        help="at most this many states a recording (the in-order ones always), 0: all")
    parser.add_argument("--blocks", action="store_true", help="each 4 KiB block of a write a unit of its own")
    parser.add_argument("--torn", action="store_true", help="also each write torn in half")
    parser.add_argument("--direct-io", action="store_true", help="the recorded loop device with direct I/O")
    parser.add_argument("--hold-ms", type=int, default=80, help="how long each step is held")
    parser.add_argument("--commit-ms", type=int, default=20, help="how often commits are made meanwhile")
    parser.add_argument("--seed", default="prtconv")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    parser.add_argument("--manifest", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.driver = os.path.abspath(args.driver)
    args.recorder = os.path.abspath(args.recorder)
    args.build_dir = os.path.abspath(args.build_dir)
    for name, known in (("fs", FILE_SYSTEMS), ("cases", CASES), ("tools", TOOLS), ("modes", MODES)):
        unknown = set(getattr(args, name)) - set(known)
        if unknown:
            parser.error(f"--{name}: unknown {', '.join(sorted(unknown))} (known: {', '.join(known)})")
    try:
        if args.in_namespace:
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            try:
                return in_namespace(args)
            except interrupted:
                print("crash: interrupted; every mount, loop device and recorder it made is gone", flush=True)
                return 130
        preflight()
        manifest = build_mistakes(args)
        # Other work on the machine must not see, or pin, these mounts and loop devices.
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True,
                               text=True)
        if probe.returncode != 0:
            raise skipped(f"unshare -m: {probe.stderr.strip()}")
        # Made out here, so that it is removed here whatever becomes of the run inside (its tmpfs goes with it).
        root = tempfile.mkdtemp(prefix="prtconv-crash-")
        try:
            # Blocked before the run starts, so that it inherits them blocked and takes itself down in order.
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            status = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                     os.path.abspath(__file__), "--in-namespace", "--root", root, "--manifest",
                                     manifest, *sys.argv[1:]]).returncode
            if status < 0:
                print(f"crash: the run was killed ({signal.Signals(-status).name})")
                return 1
            return status
        finally:
            os.rmdir(root)
    except skipped as reason:
        print(f"crash: skipped: {reason}")
        # In CI the machine is meant to have every capability: a skip there fails.
        return 1 if os.environ.get("CI") else SKIPPED
    except harness_fault as fault:
        print(f"crash: the harness failed: {fault}")
        return 1
    except KeyboardInterrupt:
        print("crash: interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main())
