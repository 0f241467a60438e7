// Windows errmsg.log written in place where it cannot be replaced: truncated, written and flushed under a lock.
#include <windows.h>

#include <string_view>
#include <system_error>

#include "conversion/file_system.hpp"
#include "conversion/nt_files_windows.hpp"

namespace prtconv {

namespace fs = std::filesystem;

std::error_code overwrite_in_place(const fs::path& target, std::string_view bytes) {
    const unique_handle file =
        own(::CreateFileW(verbatim(target.native()).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return last_error();
    // A read-only file is not written, as Windows refuses it to everyone (Wine opens it for root).
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return system_error(ERROR_ACCESS_DENIED);
    // Runs that fail at once write one after the other, so that the file holds one whole line. The
    // lock is on a byte far beyond any log line, where it never stands in a reader's way; one that
    // someone else keeps is waited for a second at most.
    OVERLAPPED sentinel{};
    sentinel.OffsetHigh = 0x7FFFFFFF;
    const bool locked = retry_for_about_a_second(
        [&] {
            return ::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &sentinel) !=
                   0;
        },
        [](bool taken) { return !taken; });
    std::error_code ec;
    if (!::SetEndOfFile(file.get())) ec = last_error();
    if (!ec) ec = write_all(file.get(), bytes.data(), bytes.size());
    if (!ec && !::FlushFileBuffers(file.get())) ec = last_error();
    if (locked) ::UnlockFileEx(file.get(), 0, 1, 0, &sentinel);
    return ec;
}

}  // namespace prtconv
