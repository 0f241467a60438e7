// Copies with copy_file_range, then sendfile, then read/write, keeping holes and naming the failing side.
#include "conversion/copy_linux.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "conversion/last_error_linux.hpp"

namespace prtconv {
namespace {

// 128 KiB: large enough for full speed here, small enough to stay out of the erratic range.
constexpr std::size_t buffer_size = std::size_t{128} * 1024;
// Bounded calls keep a signal's wait short and let a kill land between two of them.
constexpr std::size_t max_chunk = 64 << 20;
// Writeback of each step is started as soon as it is copied and the step before is waited for, so
// the disk works while the copy goes on, dirty memory stays bounded, and the flush before the part
// file is named finds little left to write.
constexpr off_t writeback_step = off_t{64} << 20;

// The kernel reports these when a method is unsupported for this pair of files.
bool method_unsupported(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EPERM || err == EBADF;
}

// These can only come from the output side.
bool output_error(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS; }

copy_outcome fail(fault where, std::error_code cause, copy_method method) { return {where, cause, method}; }

// Copies [offset, offset + length) to the same offset of the output; `copied` says how far it got
// (less than length only when the input ended early). Where `zero_is_the_end`, copy_file_range's
// first answer of nothing is the input's end (as when probing past the size a file reported), not
// a sign that the method cannot read it.
copy_outcome copy_range(int in_fd, int out_fd, off_t offset, off_t length, copy_method& method,
                        std::unique_ptr<char[]>& buffer, off_t& copied, bool zero_is_the_end = false) {
    off_t in_offset = offset;
    off_t out_offset = offset;
    off_t written_back = offset;
    off_t previous_step = offset;
    bool any_by_range = false;
    while (in_offset < offset + length) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(offset + length - in_offset, max_chunk));
        if (method == copy_method::copy_file_range) {
            const ssize_t n = ::copy_file_range(in_fd, &in_offset, out_fd, &out_offset, want, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (output_error(errno)) return fail(fault::output, last_error(), method);
                // Anything else falls back; the plain loop then tells which side really failed.
                method = method_unsupported(errno) ? copy_method::sendfile : copy_method::read_write;
                continue;
            }
            // Some file systems answer 0 for files they cannot copy this way (procfs, some FUSE).
            if (n == 0 && !any_by_range && in_offset == offset && !zero_is_the_end) {
                method = copy_method::sendfile;
                continue;
            }
            if (n == 0) break;
            any_by_range = true;
        } else if (method == copy_method::sendfile) {
            if (::lseek(out_fd, out_offset, SEEK_SET) < 0) return fail(fault::output, last_error(), method);
            const ssize_t n = ::sendfile(out_fd, in_fd, &in_offset, want);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                if (output_error(errno)) return fail(fault::output, last_error(), method);
                method = copy_method::read_write;
                continue;
            }
            if (n == 0) break;
            out_offset += n;
        } else {
            if (!buffer) buffer.reset(new char[buffer_size]);
            const ssize_t n = ::pread(in_fd, buffer.get(), std::min(want, buffer_size), in_offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fault::input, last_error(), method);
            }
            if (n == 0) break;
            std::error_code ec;
            if (!write_all(out_fd, buffer.get(), static_cast<std::size_t>(n), &out_offset, ec))
                return fail(fault::output, ec, method);
            in_offset += n;
        }
        if (out_offset - written_back >= writeback_step) {
            // Only hints: a failed write shows in the flush that follows the copy.
            if (written_back > previous_step)
                ::sync_file_range(out_fd, previous_step, written_back - previous_step,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::sync_file_range(out_fd, written_back, out_offset - written_back, SYNC_FILE_RANGE_WRITE);
            previous_step = written_back;
            written_back = out_offset;
        }
    }
    copied = in_offset - offset;
    return {fault::none, {}, method};
}

// Pipes, character devices and the like: no offsets, no holes, read until the end.
copy_outcome copy_stream(int in_fd, int out_fd) {
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        const ssize_t n = ::read(in_fd, buffer.get(), buffer_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fault::input, last_error(), copy_method::read_write);
        }
        if (n == 0) return {fault::none, {}, copy_method::read_write};
        std::error_code ec;
        if (!write_all(out_fd, buffer.get(), static_cast<std::size_t>(n), nullptr, ec))
            return fail(fault::output, ec, copy_method::read_write);
    }
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size, off_t* offset, std::error_code& ec) {
    while (size > 0) {
        const ssize_t n = offset != nullptr ? ::pwrite(fd, data, size, *offset) : ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return false;
        }
        // A device that takes nothing and reports no error would be asked forever.
        if (n == 0) {
            ec = std::make_error_code(std::errc::no_space_on_device);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        if (offset != nullptr) *offset += n;
    }
    return true;
}

copy_outcome copy_contents(int in_fd, int out_fd, copy_method first) {
    struct stat input {};
    if (::fstat(in_fd, &input) != 0) return fail(fault::input, last_error(), first);
    if (!S_ISREG(input.st_mode)) return copy_stream(in_fd, out_fd);

    copy_method method = first;
    std::unique_ptr<char[]> buffer;
    off_t size = input.st_size;
    off_t offset = 0;
    off_t copied_end = 0;  // where the last byte copied from the input's data ends
    bool extents_known = true;
    bool shrank = false;
    while (offset < size) {
        off_t data = offset;
        off_t hole = size;
        if (extents_known) {
            data = ::lseek(in_fd, offset, SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;  // only a hole is left
            if (data < 0) {
                // The file system cannot tell extents apart: copy everything.
                extents_known = false;
                data = offset;
            } else {
                hole = ::lseek(in_fd, data, SEEK_HOLE);
                if (hole < 0) hole = size;
            }
        }
        data = std::min(data, size);
        hole = std::min(hole, size);
        off_t copied = 0;
        const copy_outcome step = copy_range(in_fd, out_fd, data, hole - data, method, buffer, copied);
        if (step.where != fault::none) return step;
        if (copied > 0) copied_end = data + copied;
        if (copied < hole - data) {
            size = data + copied;  // the input shrank while it was copied
            shrank = true;
            break;
        }
        offset = hole;
    }
    if (!shrank) {
        // The size was only a hint: pseudo-files report none, and a file may grow while it is copied.
        off_t tail = 0;
        // A file that reported a size was read to it by this method, so nothing more is its end; one
        // that reported none (procfs) may be unreadable this way.
        const copy_outcome step = copy_range(in_fd, out_fd, size, std::numeric_limits<off_t>::max() - size, method,
                                             buffer, tail, input.st_size > 0);
        if (step.where != fault::none) return step;
        if (tail > 0) copied_end = size + tail;
        size += tail;
    }
    // The size read again: bytes copied beyond the input's present end are no longer the input's
    // (pseudo-files, which report no size at all, aside), and a file that shrank inside a trailing
    // hole ends where it now ends.
    struct stat now {};
    if (::fstat(in_fd, &now) != 0) return fail(fault::input, last_error(), method);
    if (input.st_size > 0 || now.st_size > 0) {
        if (now.st_size < copied_end) return fail(fault::input, std::make_error_code(std::errc::io_error), method);
        size = std::min(size, now.st_size);
    }
    // Holes at the end, and the exact size whatever the method left behind; only where it differs,
    // as some file systems (FUSE FAT) refuse a size change that changes nothing.
    struct stat output {};
    if (::fstat(out_fd, &output) != 0) return fail(fault::output, last_error(), method);
    if (output.st_size != size && ::ftruncate(out_fd, size) != 0) return fail(fault::output, last_error(), method);
    return {fault::none, {}, method};
}

}  // namespace prtconv
