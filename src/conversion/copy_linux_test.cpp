// The Linux copy routine: byte identity, holes, each fallback and the side that failed.
#include "conversion/copy_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace prtconv {
namespace {

namespace fs = std::filesystem;

// Each character keeps the low byte of one engine output, and seeding by the caller's number makes
// every run produce the same bytes for the same seed.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(engine());
    return bytes;
}

// A sparse file: each piece written at its offset, holes between, `size` in all.
bool write_file(const fs::path& path, const std::vector<std::pair<off_t, std::string>>& pieces, off_t size) {
    // The file is first extended to its full size by ftruncate and then only the pieces are
    // written, so every range no piece covers stays a hole. A failed write only clears the result,
    // so the descriptor is still closed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool written = ::ftruncate(fd, size) == 0;
    for (const auto& piece : pieces) {
        const std::string& bytes = piece.second;
        if (::pwrite(fd, bytes.data(), bytes.size(), piece.first) != static_cast<ssize_t>(bytes.size()))
            written = false;
    }
    ::close(fd);
    return written;
}

std::string read_range(const fs::path& path, off_t offset, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string bytes(size, '\0');
    // A single pread, trimmed to what it returned: asking for more than the file holds shows any
    // excess as extra length. A failed open makes pread fail and yields an empty string.
    const ssize_t n = ::pread(fd, bytes.data(), size, offset);
    ::close(fd);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// A plain read loop, as any program reads a file, pseudo-files included.
std::string read_to_end(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string bytes;
    char buffer[65536];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return bytes;
}

// Counts the allocated 512-byte blocks; if stat fails, the zeroed struct reports 0.
off_t allocated(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_blocks;
}

// The output is truncated on open, so repeated calls into the same path never keep bytes from an
// earlier copy.
copy_outcome copy(const fs::path& from, const fs::path& to, copy_method method) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const copy_outcome outcome = copy_contents(in, out, method);
    ::close(in);
    ::close(out);
    return outcome;
}

class copy_routine : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent test processes out of each other's folders.
        dir_ = fs::temp_directory_path() / ("prtconv-copy-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

constexpr copy_method all_methods[] = {copy_method::copy_file_range, copy_method::sendfile, copy_method::read_write};

TEST_F(copy_routine, copies_every_size_byte_for_byte_with_every_method) {
    // Sizes sit on either side of 4096 and 128 KiB, plus empty and several MiB. The size doubles
    // as seed, so each size gets different bytes.
    const std::size_t sizes[] = {0, 1, 4095, 4097, 128 * 1024 + 1, 3 * 1024 * 1024 + 7};
    for (const copy_method method : all_methods) {
        for (const std::size_t size : sizes) {
            const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
            ASSERT_TRUE(write_file(dir_ / "in", {{0, bytes}}, static_cast<off_t>(size)));
            const copy_outcome outcome = copy(dir_ / "in", dir_ / "out", method);
            EXPECT_EQ(outcome.where, fault::none) << outcome.cause.message();
            EXPECT_EQ(fs::file_size(dir_ / "out"), size);
            // Reading size + 1 bytes makes a single stray byte past the end fail the comparison.
            EXPECT_EQ(read_range(dir_ / "out", 0, size + 1), bytes)
                << "size " << size << " method " << static_cast<int>(method);
            // The end of a file that reported its size is no reason to change methods.
            if (size > 0) {
                // An empty input is left out, so which method it reports is not checked.
                EXPECT_EQ(outcome.method, method) << size;
            }
        }
    }
}

TEST_F(copy_routine, keeps_holes_past_two_gib_with_every_method) {
    // 2^31 is just past the largest signed 32-bit offset. The second piece runs from 2^31 - 30000
    // to 2^31 + 40000, straddling it. The tail makes the size 2147483648 + 196619 = 2147680267.
    const off_t two_gib = off_t{1} << 31;
    const std::string head = random_bytes(5000, 1);
    const std::string across = random_bytes(70000, 2);
    constexpr off_t tail = 3 * 65536 + 11;
    const off_t size = two_gib + tail;
    ASSERT_TRUE(write_file(dir_ / "in", {{0, head}, {two_gib - 30000, across}}, size));
    for (const copy_method method : all_methods) {
        ASSERT_EQ(copy(dir_ / "in", dir_ / "out", method).where, fault::none);
        EXPECT_EQ(static_cast<off_t>(fs::file_size(dir_ / "out")), size);
        EXPECT_EQ(read_range(dir_ / "out", 0, head.size()), head);
        EXPECT_EQ(read_range(dir_ / "out", two_gib - 30000, across.size()), across);
        // Asking 10 bytes at size - 5 returns exactly five zeros, which checks both the trailing
        // hole and the exact end.
        EXPECT_EQ(read_range(dir_ / "out", size - 5, 10), std::string(5, '\0'));
        // 1 MiB lies between the head (ending at 5000) and the second piece, so it must read as a
        // hole.
        EXPECT_EQ(read_range(dir_ / "out", 1 << 20, 4096), std::string(4096, '\0'));
        // No more blocks than the input means the copy did not fill its holes with written zeros.
        EXPECT_LE(allocated(dir_ / "out"), allocated(dir_ / "in"));
    }
}

TEST_F(copy_routine, falls_back_to_sendfile_across_file_systems) {
    const fs::path shm = "/dev/shm";
    // At least 4 MiB (1 << 22) free is required, which covers the 1 MiB copy.
    if (!fs::is_directory(shm) || fs::space(shm).available < (1 << 22)) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const fs::path across = shm / ("prtconv-copy-" + std::to_string(::getpid()));
    const std::string bytes = random_bytes(1 << 20, 3);
    ASSERT_TRUE(write_file(dir_ / "in", {{0, bytes}}, static_cast<off_t>(bytes.size())));
    // Starting from copy_file_range across file systems, the copy must still succeed byte for
    // byte, finishing with the first method or sendfile.
    const copy_outcome outcome = copy(dir_ / "in", across, copy_method::copy_file_range);
    const std::string copied = read_range(across, 0, bytes.size() + 1);
    fs::remove(across);
    EXPECT_EQ(outcome.where, fault::none);
    EXPECT_EQ(copied, bytes);
    // Kernels that copy across file systems themselves keep the first method.
    EXPECT_NE(outcome.method, copy_method::read_write);
}

TEST_F(copy_routine, reports_which_side_failed_and_why) {
    const std::string bytes = random_bytes(1 << 20, 4);
    ASSERT_TRUE(write_file(dir_ / "in", {{0, bytes}}, static_cast<off_t>(bytes.size())));
    for (const copy_method method : all_methods) {
        // /dev/full takes no byte: every method ends in ENOSPC on the output side.
        const int in = ::open((dir_ / "in").c_str(), O_RDONLY);
        // Every write to /dev/full fails with ENOSPC, so each method must blame the output side.
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        const copy_outcome outcome = copy_contents(in, full, method);
        ::close(in);
        ::close(full);
        EXPECT_EQ(outcome.where, fault::output);
        EXPECT_EQ(outcome.cause, std::errc::no_space_on_device) << outcome.cause.message();
    }
    // A folder opened for reading exists but cannot be read.
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    // The folder descriptor opens fine, but reading it fails with EISDIR, which must be reported
    // as an input fault.
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const copy_outcome outcome = copy_contents(folder, out, copy_method::copy_file_range);
    ::close(folder);
    ::close(out);
    EXPECT_EQ(outcome.where, fault::input);
    EXPECT_EQ(outcome.cause, std::errc::is_a_directory);
}

TEST_F(copy_routine, reads_a_non_regular_input_to_its_end) {
    int pipe_fds[2];
    // The write end is closed after 1000 bytes, so the reader sees end of file right after them.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string bytes = random_bytes(1000, 5);
    ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(pipe_fds[1]);
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The default first method is used, which a pipe cannot serve as a regular file.
    EXPECT_EQ(copy_contents(pipe_fds[0], out).where, fault::none);
    ::close(pipe_fds[0]);
    ::close(out);
    // Asking 2000 bytes shows any byte beyond the 1000 written.
    EXPECT_EQ(read_range(dir_ / "out", 0, 2000), bytes);
}

TEST_F(copy_routine, reads_a_regular_input_past_the_size_it_reports_with_every_method) {
    // procfs reports size 0 for these; kallsyms takes many reads.
    if (!fs::exists("/proc/version")) GTEST_SKIP() << "no /proc here";
    for (const char* name : {"/proc/version", "/proc/kallsyms"}) {
        // The expected content comes from an ordinary read loop, since these files report size 0.
        const std::string expected = read_to_end(name);
        ASSERT_FALSE(expected.empty()) << name;
        for (const copy_method method : all_methods) {
            fs::remove(dir_ / "out");
            EXPECT_EQ(copy(name, dir_ / "out", method).where, fault::none) << name;
            const std::string copied = read_to_end(dir_ / "out");
            // Sizes are compared first, and equality is tested as a bool, so a failure never
            // prints the large kallsyms contents.
            EXPECT_EQ(copied.size(), expected.size()) << name;
            EXPECT_TRUE(copied == expected) << name;
        }
    }
}

}  // namespace
}  // namespace prtconv
