#!/usr/bin/env python3
"""A bindfs mirror of a folder under Z:, whose identities are not believed: the part file's only copy named through it
is refused, and an input elsewhere converts over a stale part file in it."""
import os
import shutil
import subprocess
import sys
import tempfile

from harness import FOLDER, SAME_FILE, COPIED, TRUSTED, UNTRUSTED, tree, make_tree, tree_problems, Windows, main


def mirror_error():
    """The first step that fails here of those that mount a bindfs mirror as root, or None."""
    if os.geteuid() != 0:
        return f"not root (uid {os.geteuid()}): the mirror is mounted as root"
    if not shutil.which("bindfs"):
        return "bindfs: not found (scripts/setup.sh base installs it)"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"opening /dev/fuse: {error.strerror}"
    return None


class Mirror(Windows):
    def run(self):
        """A bindfs mirror of a folder, mounted under Z: with no drive of its own: Wine calls it NTFS but answers for
        no volume there, so its identities are not believed, and the stale part file is tested by moving it. The
        mirror's name of the part file's only copy is refused as the input; an input elsewhere converts over it."""
        if error := mirror_error():
            print(error)
            return None, 0
        cases = [("the part file's only copy, named through the mirror", {"real/out/a.prt": b"only copy"},
                  ["mirror\\out\\a.prt", "real\\out"], b"", {"errmsg.log": SAME_FILE}),
                 ("a stale part file in the mirror, with the input elsewhere",
                  {"in/a.nc": b"input", "real/out/a.prt": b"stale"}, ["in\\a.nc", "mirror\\out"], COPIED,
                  {"real/out/a.prt": b"input"})]
        problems = []
        for (description, files, words, expected_stdout, changes), trust in \
                [(case, trust) for case in cases for trust in (TRUSTED, UNTRUSTED)]:
            with tempfile.TemporaryDirectory() as work:
                make_tree(work, {**files, "mirror": FOLDER})
                expected = tree(work)
                mirror = os.path.join(work, "mirror")
                mounted = subprocess.run(["bindfs", os.path.join(work, "real"), mirror], capture_output=True)
                if mounted.returncode != 0:
                    print(f"bindfs could not mount the mirror: {' '.join(mounted.stderr.decode().split())}")
                    return None, 0
                try:
                    result = subprocess.run(self.wine + [self.args.driver, *words, "6", "0", *trust], cwd=work,
                                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                finally:
                    subprocess.run(["fusermount", "-u", "-z", mirror], check=True)
                outcome = [] if (result.returncode, result.stdout, result.stderr) == (0, expected_stdout, b"") \
                    else [f"{result!r}"]
                expected.update(changes)
                problems += [f"{description} ({' '.join(trust) or 'trusted'}): {problem}"
                             for problem in outcome + tree_problems(tree(work), expected)]
        return problems, 2 * len(cases)


if __name__ == "__main__":
    sys.exit(main(Mirror))
