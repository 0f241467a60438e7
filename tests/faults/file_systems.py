#!/usr/bin/env python3
"""Delivery and the stale part file on the file systems callers use: ext4, XFS and Btrfs loop images, tmpfs,
overlayfs, and FUSE (exFAT through exfat-fuse, a bindfs mirror, fusefat), each mounted in a namespace of its own."""
import fcntl
import os
import shutil
import subprocess
import sys

from harness import (MIB, SAME_FILE, SUCCESS, TRACED_ENV, WRITE_FAILED, cannot_trace, fault_test, main, needs,
                     opening_error, private_namespace_error)

LOOP_CTL_GET_FREE = 0x4C82
SETTLE = """settle() { n=0; until umount "$1" 2>/dev/null; do [ $((n += 1)) -lt 50 ] || { umount "$1"; return; }; sleep 0.1; done; }
detach() { n=0; until losetup -d "$1" 2>/dev/null; do [ $((n += 1)) -lt 50 ] || { losetup -d "$1"; return; }; sleep 0.1; done; }
"""


def loop_device_error():
    """Why no loop device can be had from /dev/loop-control, or None."""
    try:
        control = os.open("/dev/loop-control", os.O_RDWR)
    except OSError as error:
        return f"opening /dev/loop-control: {error.strerror}"
    try:
        fcntl.ioctl(control, LOOP_CTL_GET_FREE)
    except OSError as error:
        return f"a free loop device from /dev/loop-control: {error.strerror}"
    finally:
        os.close(control)
    return None


def cannot_mount(*tools, loop=False, fuse=False):
    """The first step of a case's mounts that fails here, or None: a namespace of its own, /dev/fuse, a loop device,
    then the programs the case runs."""
    error = private_namespace_error()
    if error is None and fuse:
        error = opening_error("/dev/fuse")
    if error is None and loop:
        error = loop_device_error()
    missing = [tool for tool in tools if not shutil.which(tool)]
    return error or (missing and f"{', '.join(missing)}: not found (scripts/setup.sh base installs them)") or None


class fuse_file_systems(fault_test):
    def in_namespace(self, script, *args):
        # The mounts live and die with the namespace; each script unmounts its own on the way out (settle: again for a
        # few seconds where a mirror's FUSE server may still hold the mount below it for a moment).
        script = SETTLE + script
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

    @needs(cannot_mount("losetup", "mkfs.exfat", "mount.exfat-fuse", loop=True, fuse=True))
    def test_case_insensitive_exfat(self):
        # exfat-fuse gives Bracket.PRT and Bracket.prt two inode numbers, though they are one file.
        image = self.image("exfat.img", "mkfs.exfat")
        self.write("bracket.nc", b"new")
        script = """loop=$(losetup -f --show "$2"); trap 'umount mnt; detach "$loop"' EXIT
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

    @needs(cannot_mount("losetup", "mkfs.exfat", "mount.exfat-fuse", "mkfs.vfat", "fusefat", loop=True, fuse=True),
           cannot_trace())
    def test_names_decide_without_moving_where_nothing_can_be_given_back(self):
        # exFAT and FAT through FUSE know neither a rename that does not replace nor a second name, and give each
        # spelling its own inode number: the input is the entry when its path, spelled as the listings hold it,
        # is the entry's. Nothing is renamed or linked either way.
        self.image("exfat.img", "mkfs.exfat")
        os.rmdir(self.path("mnt"))
        self.image("fat.img", "mkfs.vfat")
        script = """loop=$(losetup -f --show exfat.img); mkdir e f
mount.exfat-fuse "$loop" e >/dev/null; fusefat -o rw+ fat.img f >/dev/null
trap 'umount e; umount f; detach "$loop"' EXIT
for m in e f; do
  mkdir $m/out $m/jobs; printf 'only copy' > $m/out/part.prt; printf 'new' > $m/jobs/part.nc
  strace -f -o $m.trace -e trace=rename,renameat,renameat2,link,linkat "$1" $m/OUT/Part.PRT $m/out 6 0 > $m.stdout1
  mv errmsg.log $m.log1; cat $m/out/part.prt > $m.content1
  (cd $m && "$1" OUT/Part.PRT out 6 0 > ../$m.stdout2); mv $m/errmsg.log $m.log2
  "$1" $m/jobs/part.nc $m/out 6 0 > $m.stdout3; ls -A $m/out > $m.listing3; cat $m/out/part.prt > $m.content3
done
printf 'only copy' > "e/out/$(printf '\\303\\251').prt"
"$1" "e/out/$(printf '\\303\\211').PRT" e/out 6 0 > e.stdout4; mv errmsg.log e.log4
cat "e/out/$(printf '\\303\\251').prt" > e.content4
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        same = b"error " + SAME_FILE + b"\n"
        for m in ("e", "f"):
            self.assertEqual((self.read(m + ".stdout1"), self.read(m + ".log1"), self.read(m + ".content1")),
                             (b"", same, b"only copy"), m)
            self.assertEqual((self.read(m + ".stdout2"), self.read(m + ".log2")), (b"", same), m)
            calls = [line for line in self.read(m + ".trace").decode().splitlines() if "(" in line]
            self.assertFalse([c for c in calls if "part" in c.lower()], (m, calls))
            self.assertEqual((self.read(m + ".stdout3"), self.read(m + ".listing3"), self.read(m + ".content3")),
                             (SUCCESS, b"part.prt\n", b"new"), m)
        self.assertEqual((self.read("e.stdout4"), self.read("e.log4"), self.read("e.content4")),
                         (b"", same, b"only copy"))

    @needs(cannot_mount("losetup", "mkfs.exfat", "mount.exfat-fuse", "bindfs", loop=True, fuse=True), cannot_trace())
    def test_a_live_runs_file_is_not_swept_through_another_mount(self):
        # A lock on FUSE holds within one mount only. Run 1 stages its part file under a hidden name on exFAT and
        # is slowed at its flush; run 2 reaches the same folder through a bindfs mirror and sweeps it meanwhile.
        self.image("exfat.img", "mkfs.exfat")
        self.write("one.nc", b"one" * 1000)
        self.write("two.nc", b"two")
        script = """loop=$(losetup -f --show exfat.img); mkdir m
mount.exfat-fuse "$loop" mnt >/dev/null; bindfs mnt m
trap 'umount m; settle mnt; detach "$loop"' EXIT
mkdir mnt/out; printf stale > mnt/out/one.prt
strace -f -o /dev/null -e inject=fsync:delay_enter=3000000:when=1 "$1" one.nc mnt/out 6 0 > stdout1 &
n=0; while ! ls -A mnt/out | grep -q '\.tmp$' && [ $((n += 1)) -lt 1000 ]; do sleep 0.01; done
(mkdir w2 && cd w2 && "$1" ../two.nc ../m/out 6 0 > ../stdout2)
wait
ls -A mnt/out > listing; cat mnt/out/one.prt > content1; cat mnt/out/two.prt > content2
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("stdout1"), self.read("stdout2")), (SUCCESS, SUCCESS))
        self.assertEqual((self.read("listing"), self.read("content1"), self.read("content2")),
                         (b"one.prt\ntwo.prt\n", b"one" * 1000, b"two"))
        self.assertFalse(os.path.exists(self.path("errmsg.log")))

    @needs(cannot_mount("bindfs", fuse=True), cannot_trace())
    def test_a_live_runs_aside_is_not_given_back_through_a_mirror(self):
        # Run 1 reaches a tmpfs folder's x.prt through a bindfs mirror: it moves the entry aside to test it, its
        # move returning 3 s late. Run 2 delivers through the mirror meanwhile: the mirror does not show run 1's
        # lock, so only the maker's process tells that the aside is live.
        script = """mkdir t m; mount -t tmpfs tmpfs t; bindfs t m; trap 'umount m; settle t' EXIT
printf 'only copy' > t/x.prt; printf 'other' > other.nc
strace -f -o /dev/null -e inject=renameat2:delay_exit=3000000:when=1 "$1" m/x.prt t 6 0 > stdout1 &
n=0; while ! ls -A t | grep -q 'x.prt.aside$' && [ $((n += 1)) -lt 1000 ]; do sleep 0.01; done
ls -A t | grep -c 'x.prt.aside$' > seen
(mkdir w2 && cd w2 && "$1" ../other.nc ../m 6 0 > ../stdout2)
wait; mv errmsg.log log1
ls -A t > listing; cat t/x.prt > content
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("seen"), self.read("stdout1"), self.read("log1"), self.read("stdout2")),
                         (b"1\n", b"", b"error " + SAME_FILE + b"\n", SUCCESS))
        self.assertEqual((self.read("listing"), self.read("content")), (b"other.prt\nx.prt\n", b"only copy"))

    @needs(cannot_mount("bindfs", fuse=True))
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

    @needs(cannot_mount("bindfs", fuse=True))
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

    @needs(cannot_mount("bindfs", fuse=True), cannot_trace())
    def test_a_name_taken_while_the_entry_is_aside_is_never_replaced(self):
        # bindfs knows no rename without replacing, so the entry's name is given back by a link (the second: the
        # first tries that on a probe file), held here for 3 s while another job delivers x.prt; the give-back must
        # not replace that file.
        os.mkdir(self.path("src"))
        os.mkdir(self.path("mnt"))
        self.write("src/x.prt", b"only copy")
        script = """bindfs src mnt; trap 'umount mnt' EXIT
strace -f -o /dev/null -e inject=linkat:delay_enter=3000000:when=2 "$1" src/x.prt mnt 6 0 > stdout &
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

    @needs(cannot_mount("mkfs.vfat", "fusefat", fuse=True))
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


class local_file_systems(fault_test):
    # (file system, image size in MiB: XFS takes no less than 300)
    IMAGES = (("ext4", 64), ("xfs", 300), ("btrfs", 128))

    def in_namespace(self, script, *args):
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", SETTLE + script, "sh",
                               self.driver, *args], cwd=self.work, capture_output=True, timeout=300, env=TRACED_ENV)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    @needs(cannot_mount("losetup", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", loop=True), cannot_trace())
    def test_stale_part_file_removed_without_any_rename(self):
        self.write("p.nc", b"new")
        for fs_type, size in self.IMAGES + (("tmpfs", 0),):
            mount = 'mount -t tmpfs tmpfs mnt' if fs_type == "tmpfs" else f"""truncate -s {size}M img
mkfs.{fs_type} -q img >/dev/null 2>&1 || mkfs.{fs_type} img >/dev/null
loop=$(losetup -f --show img); mount "$loop" mnt"""
            script = f"""mkdir mnt
{mount}
trap 'umount mnt; [ -z "${{loop:-}}" ] || detach "$loop"; rm -rf mnt img' EXIT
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

    @needs(cannot_mount())
    def test_overlay_upper_and_merged_views_of_one_file(self):
        # The upper folder and the merged view report different devices for one file: a second device proves
        # nothing there, and the only copy stays, whichever way round, the run failing or not.
        script = """mkdir -p b/l/out b/u/out b/w m
mount -t overlay o -o lowerdir=b/l,upperdir=b/u,workdir=b/w m; trap 'umount m' EXIT
printf 'only' > b/u/out/part.prt; printf 'q' > b/u/out/q.prt; printf 'low' > b/l/out/low.prt
"$1" b/u/out/part.prt m/out 6 0 > stdout1; mv errmsg.log log1
"$1" m/out/q.prt b/u/out 3 0 > stdout2; mv errmsg.log log2
"$1" m/out/low.prt b/l/out 6 0 > stdout3; mv errmsg.log log3
printf 'new' > n.nc; printf 'stale' > b/u/out/n.prt
"$1" n.nc m/out 6 0 > stdout4
umount m; trap - EXIT
cat b/u/out/part.prt b/u/out/q.prt b/l/out/low.prt b/u/out/n.prt > contents
"""
        result = self.in_namespace(script)
        self.assertEqual(result.returncode, 0, result.stderr)
        same = b"error " + SAME_FILE + b"\n"
        for run in ("1", "2", "3"):
            self.assertEqual((self.read("stdout" + run), self.read("log" + run)), (b"", same), run)
        self.assertEqual((self.read("stdout4"), self.read("contents")), (SUCCESS, b"onlyqlownew"))

    @needs(cannot_mount())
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
    sys.exit(main())
