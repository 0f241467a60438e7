#!/usr/bin/env python3
"""One real conversion by the shipped binary, with its real draw and delay: either outcome, exactly."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SIMULATED = bytes.fromhex("B3 CC D0 F2 D6 B4 D0 D0 D2 EC B3 A3")
SCHEMES = bytes.fromhex(
    "7B 22 73 63 68 65 6D 65 73 22 3A 5B 22 B8 D6 22 2C 22 C2 C1 22 2C 22 CB DC C1 CF 22 5D 2C 22 73 65 6C"
    " 65 63 74 69 6F 6E 22 3A 31 7D")


def same_bytes(a, b):
    with open(a, "rb") as first, open(b, "rb") as second:
        return first.read() == second.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], default="linux")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--stdout-full", action="store_true", help="standard output is a full disk")
    args = parser.parse_args()
    nl = b"\r\n" if args.platform == "windows" else b"\n"
    emulator = [args.emulator] if args.emulator else []

    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "out"))
        shutil.copy(args.sample, os.path.join(work, "bracket.nc"))
        target = os.path.join(work, "out", "bracket.prt")
        with open(target, "wb") as stale:
            stale.write(b"stale part file")
        # Both subcommands on one line: the listing follows the conversion's lines.
        argv = emulator + [os.path.abspath(args.binary), "voviredidov", "-i", "bracket.nc", "-o", "out", "-s", "2",
                           "sysschemes"]
        start = time.monotonic()
        with open("/dev/full" if args.stdout_full else os.devnull, "wb") as full:
            result = subprocess.run(argv, cwd=work, stdout=full if args.stdout_full else subprocess.PIPE,
                                    stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        elapsed = time.monotonic() - start
        problems = []
        if args.stdout_full:
            # Either outcome prints something; the caller is told that it got nothing, and the
            # part file or errmsg.log is as it would be.
            if (result.returncode, result.stderr) != (1, argv[0].encode() + b": write error: No space left on device\n"):
                problems.append(f"status {result.returncode}, stderr {result.stderr!r}")
            logged = os.path.exists(os.path.join(work, "errmsg.log"))
            print("simulated failure" if logged else "success", f"after {elapsed:.1f} s, to a full standard output")
            if logged:
                with open(os.path.join(work, "errmsg.log"), "rb") as log:
                    if log.read() != b"warning " + SIMULATED + nl or os.path.exists(target):
                        problems.append("wrong errmsg.log, or stale part file kept")
            elif not same_bytes(target, args.sample):
                problems.append("part file differs from the input")
        elif result.returncode != 0 or result.stderr:
            problems.append(f"status {result.returncode}, stderr {result.stderr!r}")
        match = None if args.stdout_full else re.fullmatch(rb"file copied !" + nl + rb"random check (\d+) !" + nl + re.escape(SCHEMES), result.stdout)
        if match:
            check = int(match.group(1))
            print(f"success: check value {check}, {elapsed:.1f} s")
            if not 6 <= check <= 18 or not check <= elapsed < check + 5:
                problems.append(f"check value {check} after {elapsed:.1f} s")
            if not same_bytes(target, args.sample):
                problems.append("part file differs from the input")
            if os.path.exists(os.path.join(work, "errmsg.log")):
                problems.append("errmsg.log written on success")
        elif args.stdout_full:
            pass
        elif result.stdout == SCHEMES:
            print(f"simulated failure after {elapsed:.1f} s")
            with open(os.path.join(work, "errmsg.log"), "rb") as log:
                if log.read() != b"warning " + SIMULATED + nl:
                    problems.append("wrong errmsg.log")
            if os.path.exists(target) or elapsed > 5:
                problems.append("stale part file kept or run took too long")
        else:
            problems.append(f"stdout {result.stdout!r}")
        leftovers = sorted(set(os.listdir(os.path.join(work, "out"))) - {"bracket.prt"})
        if leftovers:
            problems.append(f"left in the output folder: {leftovers}")
        for p in problems:
            print("FAIL", p)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
