#!/usr/bin/env python3
"""Delivery benchmark: what a request pays for its part file (unnamed file, copy, flush, naming) against GNU cp
(no flush) and against the disk's own durable write speed; command-line settling; start-up cost."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

MIB = 1 << 20


LAUNCHER = None


def run_once(argv, expect_failure=False):
    # Dirty pages of earlier runs are written back first, so no run pays for another's.
    os.sync()
    result = subprocess.run([LAUNCHER] + argv, capture_output=True, text=True)
    if (result.returncode != 0) != expect_failure:
        sys.exit(f"failed: {argv}: {result.stderr}")
    # The last line is the launcher's; a request prints its own lines before it.
    ns, rss = result.stdout.split()[-2:]
    return int(ns) / 1e9, int(rss)  # seconds, KiB


def make_input(path, size, sparse_data=0):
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


def measure(name, source, target_dir, deliver, runs, direct=True):
    target = os.path.join(target_dir, "copy.out")
    contenders = [("delivery", [deliver, source, target]), ("cp", [shutil.which("cp"), source, target])]
    if direct:
        # The physical limit of a durable copy: the same bytes written past the page cache, then flushed.
        contenders.append(("direct", [shutil.which("dd"), f"if={source}", f"of={target}", "bs=4M", "oflag=direct",
                                      "conv=fdatasync", "status=none"]))
    times = {who: [] for who, _ in contenders}
    rss = {who: 0 for who, _ in contenders}
    blocks = 0
    for i in range(runs + 1):
        # Rotate which goes first: the first run after a removal is the one that pays for it here.
        for who, argv in contenders[i % len(contenders):] + contenders[: i % len(contenders)]:
            if os.path.exists(target):
                os.remove(target)
            elapsed, peak = run_once(argv)
            if i > 0:  # the first round only warms the cache
                times[who].append(elapsed)
                rss[who] = max(rss[who], peak)
                if who == "delivery":
                    blocks = os.stat(target).st_blocks
    os.remove(target)
    median = {who: statistics.median(values) for who, values in times.items()}
    direct_text = f"{median['direct'] * 1000:.1f} ms" if direct else "n/a"
    of_direct = f"{median['delivery'] / median['direct']:.2f}x" if direct else "n/a"
    return (f"| {name} | {median['delivery'] * 1000:.1f} ms | {median['cp'] * 1000:.1f} ms | {direct_text} "
            f"| {of_direct} | {median['delivery'] / median['cp']:.2f}x | {rss['delivery'] / 1024:.1f} MiB "
            f"| {blocks} / {os.stat(source).st_blocks} |")


def job_cost(job, source, data, entries, runs=21):
    """Median wall time of whole requests into a folder of `entries` other part files: with a stale part file to
    remove first, and into a free name."""
    folder = os.path.join(data, "out")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    for i in range(entries):
        with open(os.path.join(folder, f"other-{i}.prt"), "wb"):
            pass
    target = os.path.join(folder, "in-job.prt")
    costs = []
    try:
        for stale in (True, False):
            times = []
            for i in range(runs + 1):
                if os.path.exists(target):
                    os.remove(target)
                if stale:
                    with open(target, "wb") as f:
                        f.write(b"stale")
                elapsed, _ = run_once([job, source, folder])
                if i > 0:
                    times.append(elapsed)
            costs.append(statistics.median(times))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return costs


def settle(tool, words):
    elapsed, _ = run_once([tool] + words, expect_failure=True)
    return elapsed


def instructions(argv):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="prtconv, for command-line settling and the start-up count")
    parser.add_argument("--deliver", required=True, help="the delivery as a process: DELIVER INPUT TARGET")
    parser.add_argument("--job", required=True, help="a whole request without its wait: JOB INPUT OUTPUT")
    parser.add_argument("--launcher", required=True, help="run_measured: wall time and peak RSS of one command")
    parser.add_argument("--data", default="build/bench/data", help="folder on the main file system")
    args = parser.parse_args()
    global LAUNCHER
    LAUNCHER = os.path.abspath(args.launcher)
    os.makedirs(args.data, exist_ok=True)
    try:
        run(args)
    finally:
        # The inputs take over 1 GiB: none is left behind, however the run ends.
        for name in os.listdir(args.data):
            if name.startswith("in-") or name == "copy.out":
                os.remove(os.path.join(args.data, name))
        if not os.listdir(args.data):
            os.rmdir(args.data)


def run(args):
    deliver = os.path.abspath(args.deliver)
    job = os.path.abspath(args.job)
    tool = os.path.abspath(args.tool)

    print("| part file | delivery | cp | direct write | delivery / direct | delivery / cp | delivery peak RSS "
          "| blocks of copy / input |")
    print("|---|---|---|---|---|---|---|---|")
    for label, size, runs in (("1 MiB", MIB, 40), ("64 MiB", 64 * MIB, 15), ("1 GiB", 1024 * MIB, 11)):
        source = os.path.join(args.data, f"in-{size}")
        make_input(source, size)
        print(measure(label, source, args.data, deliver, runs), flush=True)
    sparse = os.path.join(args.data, "in-sparse")
    make_input(sparse, 4096 * MIB, sparse_data=3 * MIB)
    print(measure("4 GiB with 3 MiB of data", sparse, args.data, deliver, 5, direct=False), flush=True)

    print()
    print("| entries in the output folder | a run's own cost (no wait), stale part file there | no part file yet |")
    print("|---|---|---|")
    job_input = os.path.join(args.data, "in-job.nc")
    make_input(job_input, 4096)
    for entries in (0, 10_000, 200_000):
        print(f"| {entries:,} | " + " | ".join(f"{cost * 1000:.1f} ms" for cost in
                                              job_cost(job, job_input, args.data, entries)) + " |", flush=True)

    count = 16000
    print()
    print(f"| command line of {count} words | settled in |")
    print("|---|---|")
    for label, last in (("unexpected words", "x"), ("ending in a dotted word that names no option", "--voviredidov.-")):
        print(f"| {label} | {settle(tool, ['x'] * (count - 1) + [last]) * 1000:.1f} ms |", flush=True)

    tool_count = instructions([tool, "sysschemes"])
    true = instructions(["/bin/true"])
    print()
    print("| start-up (callgrind instructions) | count | ratio to /bin/true |")
    print("|---|---|---|")
    print(f"| prtconv sysschemes | {tool_count} | {tool_count / true:.2f}x |")
    print(f"| /bin/true | {true} | 1.00x |")


if __name__ == "__main__":
    main()
