// Test-only FUSE server that serves one disk image and logs, in order, every write, zeroed range and flush it gets.
//
// Usage: prtconv_crash_recorder IMAGE LOG MOUNTPOINT
// MOUNTPOINT/disk is IMAGE; a loop device on it carries the file system under test. MOUNTPOINT/mark takes a line
// of text that is logged where it falls among the writes (the harness marks the moment the outcome is printed and
// the moment the run ended). It runs single-threaded and without write-back cache, so the log holds the requests
// in the order they were served, and it returns when MOUNTPOINT is unmounted.
//
// Log records: a 16-byte header (type, length, offset; little-endian), then for 'W' and 'M' `length` bytes.
// 'W' write of those bytes at offset, 'Z' zeroed range (offset, length; no payload), 'F' flush, 'M' mark text.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* disk_path = "/disk";
constexpr const char* mark_path = "/mark";

// The served image and the log; one FUSE server owns them for its whole life.
int image_fd = -1;
std::FILE* log_file = nullptr;
bool log_failed = false;

struct record_header {
    std::uint32_t type;
    std::uint32_t length;
    std::uint64_t offset;
};
static_assert(sizeof(record_header) == 16, "the replayer reads 16-byte headers");

void log_record(char type, std::uint64_t offset, std::uint32_t length, const void* payload, std::size_t payload_size) {
    const record_header header{static_cast<std::uint32_t>(type), length, offset};
    if (std::fwrite(&header, sizeof header, 1, log_file) != 1 ||
        (payload_size != 0 && std::fwrite(payload, payload_size, 1, log_file) != 1))
        log_failed = true;
    // A flush or a mark is a point the replayer must see; the log is on tmpfs, so this costs little.
    if ((type == 'F' || type == 'M') && std::fflush(log_file) != 0) log_failed = true;
}

int recorder_getattr(const char* path, struct stat* attributes, fuse_file_info* /*info*/) {
    std::memset(attributes, 0, sizeof *attributes);
    if (std::strcmp(path, "/") == 0) {
        attributes->st_mode = S_IFDIR | 0755;
        attributes->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, disk_path) == 0) {
        struct stat image {};
        if (::fstat(image_fd, &image) != 0) return -errno;
        attributes->st_mode = S_IFREG | 0600;
        attributes->st_nlink = 1;
        attributes->st_size = image.st_size;
        return 0;
    }
    if (std::strcmp(path, mark_path) == 0) {
        attributes->st_mode = S_IFREG | 0200;
        attributes->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int recorder_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*info*/,
                     fuse_readdir_flags /*flags*/) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    for (const char* name : {".", "..", disk_path + 1, mark_path + 1})
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int recorder_open(const char* path, fuse_file_info* /*info*/) {
    if (std::strcmp(path, disk_path) == 0 || std::strcmp(path, mark_path) == 0) return 0;
    return -ENOENT;
}

// Nothing else may grow or shrink the disk; `> mark` truncates, which changes nothing.
int recorder_truncate(const char* path, off_t /*size*/, fuse_file_info* /*info*/) {
    return std::strcmp(path, mark_path) == 0 ? 0 : -EPERM;
}

int recorder_read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* /*info*/) {
    if (std::strcmp(path, disk_path) != 0) return 0;
    const ssize_t done = ::pread(image_fd, buffer, size, offset);
    return done < 0 ? -errno : static_cast<int>(done);
}

int recorder_write(const char* path, const char* buffer, std::size_t size, off_t offset, fuse_file_info* /*info*/) {
    if (std::strcmp(path, mark_path) == 0) {
        log_record('M', 0, static_cast<std::uint32_t>(size), buffer, size);
        return static_cast<int>(size);
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t step = ::pwrite(image_fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (step < 0) return -errno;
        done += static_cast<std::size_t>(step);
    }
    log_record('W', static_cast<std::uint64_t>(offset), static_cast<std::uint32_t>(size), buffer, size);
    return static_cast<int>(size);
}

int recorder_fsync(const char* path, int /*datasync*/, fuse_file_info* /*info*/) {
    if (std::strcmp(path, disk_path) == 0) log_record('F', 0, 0, nullptr, 0);
    return 0;
}

// The loop device turns discards and zeroed ranges into these; either reads back as zeros.
int recorder_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* /*info*/) {
    if (std::strcmp(path, disk_path) != 0) return -EOPNOTSUPP;
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;
    if (::fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) return -errno;
    log_record('Z', static_cast<std::uint64_t>(offset), static_cast<std::uint32_t>(length), nullptr, 0);
    return 0;
}

void* recorder_init(fuse_conn_info* connection, fuse_config* config) {
    // Every write reaches this server when the loop device makes it, so the log sees the disk's order.
    connection->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    config->kernel_cache = 0;
    config->direct_io = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: prtconv_crash_recorder IMAGE LOG MOUNTPOINT\n");
        return 2;
    }
    image_fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    log_file = std::fopen(argv[2], "wbe");
    if (log_file == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    fuse_operations operations{};
    operations.getattr = recorder_getattr;
    operations.readdir = recorder_readdir;
    operations.open = recorder_open;
    operations.truncate = recorder_truncate;
    operations.read = recorder_read;
    operations.write = recorder_write;
    operations.fsync = recorder_fsync;
    operations.fallocate = recorder_fallocate;
    operations.init = recorder_init;

    std::string program = argv[0];
    std::string options = "-ofsname=prtconv-crash,subtype=prtconv-crash";
    char* fuse_argv[] = {program.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(2, fuse_argv);
    fuse* server = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (server == nullptr) return 1;
    if (fuse_mount(server, argv[3]) != 0) {
        fuse_destroy(server);
        return 1;
    }
    const int served = fuse_loop(server);
    fuse_unmount(server);
    fuse_destroy(server);
    if (std::fclose(log_file) != 0) log_failed = true;
    if (log_failed) std::fprintf(stderr, "prtconv_crash_recorder: the log could not be written completely\n");
    return served == 0 && !log_failed ? 0 : 1;
}
