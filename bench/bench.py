#!/usr/bin/env python3
"""Copy benchmark: the conversion's copy routine as a whole process against GNU cp, and start-up cost."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

MIB = 1 << 20


LAUNCHER = None


def run_once(argv):
    # Dirty pages of earlier runs are written back first, so no run pays for another's.
    os.sync()
    result = subprocess.run([LAUNCHER] + argv, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"failed: {argv}: {result.stderr}")
    ns, rss = result.stdout.split()
    return int(ns) / 1e9, int(rss)  # seconds, KiB


def make_input(path, size, sparse_data=0):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        if sparse_data:
            # Data scattered in 64 KiB pieces, holes between.
            step = size // (sparse_data // (64 * 1024))
            for offset in range(0, size - 64 * 1024, step):
                f.seek(offset)
                f.write(block[: 64 * 1024])
            f.truncate(size)
        else:
            for _ in range(size // MIB):
                f.write(block)
            f.write(block[: size % MIB])


def measure(name, source, target_dir, tool, runs):
    cp = shutil.which("cp")
    target = os.path.join(target_dir, "copy.out")
    times = {"tool": [], "cp": []}
    rss = {"tool": 0, "cp": 0}
    blocks = {"tool": 0, "cp": 0}
    for i in range(runs + 1):
        pair = [("tool", [tool, source, target]), ("cp", [cp, source, target])]
        # Alternate which goes first: the first run after a removal is the one that pays for it here.
        for who, argv in pair if i % 2 else reversed(pair):
            if os.path.exists(target):
                os.remove(target)
            elapsed, peak = run_once(argv)
            if i > 0:  # the first round only warms the cache
                times[who].append(elapsed)
                rss[who] = max(rss[who], peak)
                blocks[who] = os.stat(target).st_blocks
    os.remove(target)
    tool_median = statistics.median(times["tool"])
    cp_median = statistics.median(times["cp"])
    return (f"| {name} | {tool_median * 1000:.1f} ms | {cp_median * 1000:.1f} ms | {tool_median / cp_median:.2f}x "
            f"| {rss['tool'] / 1024:.1f} MiB | {rss['cp'] / 1024:.1f} MiB | {blocks['tool']} / {os.stat(source).st_blocks} |")


def instructions(argv):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="prtconv, for the start-up count")
    parser.add_argument("--copy", required=True, help="the copy routine as a process: COPY INPUT OUTPUT")
    parser.add_argument("--launcher", required=True, help="run_measured: wall time and peak RSS of one command")
    parser.add_argument("--data", default="build/bench/data", help="folder on the main file system")
    parser.add_argument("--other", default="/dev/shm", help="folder on another file system (tmpfs)")
    args = parser.parse_args()
    global LAUNCHER
    LAUNCHER = os.path.abspath(args.launcher)
    os.makedirs(args.data, exist_ok=True)
    copy = os.path.abspath(args.copy)
    other = os.path.join(args.other, f"prtconv-bench-{os.getpid()}")
    os.makedirs(other, exist_ok=True)

    cases = [("1 MiB", MIB, 0, 40), ("64 MiB", 64 * MIB, 0, 20), ("1 GiB", 1024 * MIB, 0, 10)]
    print("| copy | prtconv | cp | ratio | prtconv peak RSS | cp peak RSS | blocks of copy / input |")
    print("|---|---|---|---|---|---|---|")
    try:
        for label, size, _, runs in cases:
            source = os.path.join(args.data, f"in-{size}")
            make_input(source, size)
            print(measure(f"{label}, same file system", source, args.data, copy, runs), flush=True)
        for label, size, _, runs in cases:
            source = os.path.join(args.data, f"in-{size}")
            print(measure(f"{label}, ext4 to tmpfs", source, other, copy, runs), flush=True)
        sparse = os.path.join(args.data, "in-sparse")
        make_input(sparse, 4096 * MIB, sparse_data=3 * MIB)
        print(measure("4 GiB with 3 MiB of data", sparse, args.data, copy, 5), flush=True)
    finally:
        shutil.rmtree(other, ignore_errors=True)

    tool = instructions([os.path.abspath(args.tool), "sysschemes"])
    true = instructions(["/bin/true"])
    print()
    print("| start-up (callgrind instructions) | count | ratio to /bin/true |")
    print("|---|---|---|")
    print(f"| prtconv sysschemes | {tool} | {tool / true:.2f}x |")
    print(f"| /bin/true | {true} | 1.00x |")


if __name__ == "__main__":
    main()
