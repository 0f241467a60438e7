#!/usr/bin/env python3
"""Black-box table of command lines: exact stdout, stderr and exit status of the built binary."""
import argparse
import os
import subprocess
import sys
import tempfile

HINT = "Run with --help for more information.\n"
SCHEMES = bytes.fromhex(
    "7B 22 73 63 68 65 6D 65 73 22 3A 5B 22 B8 D6 22 2C 22 C2 C1 22 2C 22 CB DC C1 CF 22 5D 2C 22 73 65 6C"
    " 65 63 74 69 6F 6E 22 3A 31 7D")

TOP_HELP = """Usage: {prog} [OPTIONS] [SUBCOMMAND]

Options:
  -h,--help                   Print this help message and exit

Subcommands:
  voviredidov                 make programming with veskcam
  sysschemes                  view schemes in json
"""

CONVERT_HELP = """make programming with veskcam
Usage: {prog} voviredidov [OPTIONS]

Options:
  -h,--help                   Print this help message and exit
  -i,--input TEXT REQUIRED    Input filename
  -o,--onput TEXT REQUIRED    Output filename
  -s INT                      scheme index
"""

SCHEMES_HELP = """view schemes in json
Usage: {prog} sysschemes [OPTIONS]

Options:
  -h,--help                   Print this help message and exit
"""


def error(text):
    return text + "\n" + HINT


# (words after the program path, stdout, stderr, status); text outputs use "\n" for the platform's line end.
# No case reaches the conversion's files: inputs name nothing that exists.
CASES = [
    ([], "", "", 0),
    (["-h"], TOP_HELP, "", 0),
    (["--help"], TOP_HELP, "", 0),
    (["/help"], TOP_HELP, "", 0),
    (["/h"], TOP_HELP, "", 0),
    (["voviredidov", "-h"], CONVERT_HELP, "", 0),
    (["voviredidov", "--help", "-i"], "", error("--input: 1 required TEXT missing"), 114),
    (["VovireDidov", "/help", "extra", "-o", "x"], CONVERT_HELP, "", 0),
    (["veskconvert", "-h"], CONVERT_HELP, "", 0),
    (["VESKCONVERT", "-i", "a", "-h"], CONVERT_HELP, "", 0),
    (["sysschemes", "-h"], SCHEMES_HELP, "", 0),
    (["-h", "sysschemes"], SCHEMES_HELP, "", 0),
    (["voviredidov", "-i", "a", "-o", "b", "sysschemes", "-h"], SCHEMES_HELP, "", 0),
    (["sysschemes", "voviredidov", "-h"], CONVERT_HELP, "", 0),
    (["sysschemes"], SCHEMES, "", 0),
    (["SYSSCHEMES"], SCHEMES, "", 0),
    (["sysschemes", "SysSchemes"], SCHEMES, "", 0),
    (["voviredidov", "-o", "out"], "", error("--input is required"), 106),
    (["voviredidov"], "", error("--input is required"), 106),
    (["voviredidov", "-i", "in.nc"], "", error("--onput is required"), 106),
    (["voviredidov", "-i", "-o", "out"], "", error("--onput is required"), 106),
    (["sysschemes", "voviredidov", "-i", "a"], "", error("--onput is required"), 106),
    (["voviredidov", "-i", "a", "-o", "b", "-s", "abc"], "", error("Could not convert: -s = abc"), 104),
    (["voviredidov", "-i", "a", "-o", "b", "-s", "1.5", "-h"], "", error("Could not convert: -s = 1.5"), 104),
    (["voviredidov", "-i", "a", "-o", "b", "-s", "99999999999"], "", error("Could not convert: -s = 99999999999"), 104),
    (["voviredidov", "-i", "a", "-o", "b", "--output", "c"], "", error("The following arguments were not expected: c --output"), 109),
    (["voviredidov", "-I", "a", "-i", "a", "-o", "b"], "", error("The following arguments were not expected: a -I"), 109),
    (["voviredidov", "-i", "a", "-o", "b", "stray"], "", error("The following argument was not expected: stray"), 109),
    (["stray"], "", error("The following argument was not expected: stray"), 109),
    # "--<subcommand>.<option>" is the library's own form; with no usable option name after the dot
    # the word is unexpected, not the library's internal error (status 112).
    (["voviredidov", "--voviredidov.i", "a", "-o", "b", "-h"], CONVERT_HELP, "", 0),
    (["--voviredidov.\x01"], "", error("The following argument was not expected: --voviredidov.\x01"), 109),
    (["--VOVIREDIDOV."], "", error("The following argument was not expected: --VOVIREDIDOV."), 109),
    (["--sysschemes.-x", "--veskconvert.!"], "", error("The following argument was not expected: --sysschemes.-x"), 109),
    (["/voviredidov.xy", "/sysschemes.x"], "", error("The following argument was not expected: /sysschemes.x"), 109),
    (["-h-voviredidov.\x01", "-h"], "", error("The following argument was not expected: -h-voviredidov.\x01"), 109),
    (["voviredidov", "-i", "a", "-o", "b", "/voviredidov.x"], "",
     error("The following argument was not expected: /voviredidov.x"), 109),
    (["sysschemes", "-i", "a"], "", error("The following arguments were not expected: a -i"), 109),
    (["voviredidov", "-i", "a", "-i", "b", "-o", "c"], "", error("--input: At Most 1 required but received 2"), 114),
    (["voviredidov", "/input:a", "/i", "b", "-o", "c"], "", error("--input: At Most 1 required but received 2"), 114),
    (["voviredidov", "-i", "a", "-o", "b", "-s", "1", "-s", "2", "-h"], "", error("-s: At Most 1 required but received 2"), 114),
    (["voviredidov", "-i", "a", "-o", "b", "-o", "c"], "", error("--onput: At Most 1 required but received 2"), 114),
    (["voviredidov", "-i", "a", "-o"], "", error("--onput: 1 required TEXT missing"), 114),
    (["voviredidov", "-i", "a", "-o", "b", "-s"], "", error("-s: 1 required INT missing"), 114),
    (["voviredidov", "-i", "a", "-o", "b", "-s", "x", "-s"], "", error("-s: 1 required INT missing"), 114),
]


def expected_bytes(value, line_end):
    if isinstance(value, bytes):
        return value
    return value.replace("\n", line_end).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--platform", choices=["linux", "windows"], default="linux")
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    line_end = "\r\n" if args.platform == "windows" else "\n"
    emulator = [args.emulator] if args.emulator else []
    binary = os.path.abspath(args.binary)
    # The usage line shows the program path exactly as typed.
    # Under Wine the program sees its Windows path (drive Z: maps the host's root).
    prog = "PROG/dir.v1/prtconv" if not emulator else "Z:" + binary.replace("/", "\\")

    failures = 0
    ran = 0
    for words, out, err, status in CASES:
        ran += 1
        with tempfile.TemporaryDirectory() as work:
            argv = emulator + [binary if emulator else prog] + words
            result = subprocess.run(argv, executable=None if emulator else binary, cwd=work,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            want_out = expected_bytes(out.format(prog=prog) if isinstance(out, str) else out, line_end)
            want_err = expected_bytes(err, line_end)
            problems = []
            if result.returncode != status:
                problems.append(f"status {result.returncode}, expected {status}")
            if result.stdout != want_out:
                problems.append(f"stdout {result.stdout!r}, expected {want_out!r}")
            if result.stderr != want_err:
                problems.append(f"stderr {result.stderr!r}, expected {want_err!r}")
            if os.listdir(work):
                problems.append(f"left files behind: {os.listdir(work)}")
            if problems:
                failures += 1
                print(f"FAIL {words}:\n  " + "\n  ".join(problems))
    # Output the caller cannot receive is reported, as the GNU tools do: a line naming the write and its reason.
    unwritable = [("a full disk", "/dev/full", "No space left on device")]
    if not emulator:
        unwritable.append(("a closed descriptor", None, "Bad file descriptor"))
    for words in (["sysschemes"], ["--help"], ["voviredidov", "-h"]):
        for how, device, reason in unwritable:
            ran += 1
            with tempfile.TemporaryDirectory() as work, open(device or os.devnull, "wb") as stdout:
                result = subprocess.run(emulator + [binary if emulator else prog] + words, executable=None if emulator else binary,
                                        cwd=work, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                        preexec_fn=None if device else lambda: os.close(1), timeout=60)
            want = (1, expected_bytes(f"{prog}: write error: {reason}\n", line_end))
            if (result.returncode, result.stderr) != want:
                failures += 1
                print(f"FAIL {words} to {how}: status {result.returncode}, stderr {result.stderr!r}, expected {want!r}")
    print(f"{ran - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
