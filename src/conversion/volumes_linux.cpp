// What each Linux file system promises: statfs's type, and for FUSE the mount's own type and source.
#include "conversion/volumes_linux.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace prtconv {

namespace {

constexpr long zfs_magic = 0x2fc12fc1;
constexpr long f2fs_magic = 0xf2f52010;
constexpr long overlayfs_magic = 0x794c7630;
constexpr long sockfs_magic = 0x534f434b;
constexpr long anon_inode_magic = 0x09041934;
constexpr long fuse_magic = 0x65735546;

// The mount type and source of the first mount of `dev` in /proc/self/mountinfo, and how many mounts show it.
struct mount_line {
    std::string type;
    std::string source;
    int count = 0;
};

mount_line read_mounts(dev_t dev) {
    mount_line found;
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        if (numbers != wanted) continue;
        if (found.count++ > 0) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        tail >> found.type >> found.source;
    }
    return found;
}

}  // namespace

volume_promises promises_of(long type, std::string_view mount_type, std::string_view source) {
    volume_promises promises;
    switch (type) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case f2fs_magic:
        case zfs_magic:
            promises = {true, false, false, true, true, true};
            break;
        case overlayfs_magic:
            promises = {true, true, true, true, true, true};
            break;
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case PIPEFS_MAGIC:
        case sockfs_magic:
        case DEVPTS_SUPER_MAGIC:
        case anon_inode_magic:
            promises = {true, false, false, true, false, false};
            break;
        case fuse_magic: {
            // FUSE over one volume (a block device, or an image: exfat-fuse, fusefat, ntfs-3g) shows that volume
            // alone; a server whose source is a local path (bindfs) runs here but may show any file system; anything
            // else (sshfs's host:path) may be remote.
            const bool one_volume = mount_type == "fuseblk" || mount_type == "fuse.fusefat" ||
                                    mount_type == "fuse.exfat" || mount_type == "fuse.ntfs-3g";
            promises.shows_others = !one_volume;
            promises.only_this_machine =
                one_volume || mount_type == "fuse.bindfs" || (!source.empty() && source[0] == '/');
            break;
        }
        default:
            break;
    }
    return promises;
}

volume_promises promises_of_fd(int fd, int* mounts) {
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) return {};
    const auto type = static_cast<long>(about.f_type);
    if (type != fuse_magic) return promises_of(type, {}, {});
    struct stat self {};
    if (::fstat(fd, &self) != 0) return {};
    const mount_line mount = read_mounts(self.st_dev);
    if (mounts != nullptr) *mounts = mount.count;
    return promises_of(type, mount.type, mount.source);
}

int mounts_of_device(dev_t dev) { return read_mounts(dev).count; }

}  // namespace prtconv
