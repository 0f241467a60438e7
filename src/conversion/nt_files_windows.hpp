// Windows-internal file helpers shared by the delivery and the stale part file: verbatim paths, handles, NT calls.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "conversion/hidden_name.hpp"

namespace prtconv {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileDispositionInfoEx, which the headers declare only for builds that require Windows 10.
constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Errors cross the rooms as std::error_code of the system category (Win32 codes); NT statuses stay inside a room.
std::error_code system_error(DWORD code);
std::error_code last_error();
std::error_code status_error(NTSTATUS status);

// Whether an error says that the name is taken already.
bool means_taken(const std::error_code& ec);
// Whether an error says that another program holds the name (or the file is on its way out).
bool means_held(const std::error_code& ec);
// Whether an error says that the path names nothing.
bool means_absent(const std::error_code& ec);

struct handle_closer {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
// An open handle, closed when it goes out of scope; empty when the open failed.
using unique_handle = std::unique_ptr<void, handle_closer>;
unique_handle own(HANDLE handle);

// The handle that a folder_handle keeps as an integer.
HANDLE handle_of(std::intptr_t native);

bool is_separator(wchar_t c);

// Every Win32 call gets a path as Windows resolves it (working directory, "X:" as drive X's current
// folder, "." and "..", trailing dots and spaces) in its verbatim \\?\ form, which lifts the
// 260-character limit and stops any further rewriting; verbatim and device paths stay as they are.
std::wstring verbatim(const std::wstring& path);

// A resolved path's folder, in a form that opens it, and its last name.
std::pair<std::wstring, std::wstring> split_folder(const std::wstring& path);

// Opens or creates `name` relative to an open folder, so that the folder's path length is paid once
// and a longer temporary name never fails where the target's would not; shared in every way unless
// asked otherwise, so that no other program, and no other run of ours, is ever refused by our handle.
std::error_code open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                               ULONG options, unique_handle& handle, ULONG share = share_all);

// Opens a folder to work in, with its attributes where they may be read (the stale part file's
// checks need them) and listed (the sweep of leftovers), and to be searched alone where that is all it allows.
unique_handle open_folder_handle(const std::wstring& folder, std::error_code& ec);

// Gives an open file the name `name` in an open folder: moved there (FileRenameInformation) or
// linked there as one more name (FileLinkInformation), replacing what is there only if asked.
std::error_code name_in_folder(HANDLE file, HANDLE folder, const std::wstring& name, bool replace,
                               FILE_INFORMATION_CLASS how);

// How often a name or a lock that another program holds is tried while it is waited for.
constexpr DWORD pause_ms = 20;

// Repeats `attempt` for about a second while `again` says its result is worth another try; returns the last result.
template <typename Attempt, typename Again>
auto retry_for_about_a_second(const Attempt& attempt, const Again& again) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(about_a_second_ms);
    for (;;) {
        const auto result = attempt();
        if (!again(result) || ::GetTickCount64() >= deadline) return result;
        ::Sleep(pause_ms);
    }
}

// Tries again for about a second while another program holds the name: virus scanners and indexers
// open new files for a moment, and a run still writing errmsg.log holds it as briefly.
template <typename Attempt>
std::error_code retry_while_held(const Attempt& attempt) {
    return retry_for_about_a_second(attempt, [](const std::error_code& ec) { return means_held(ec); });
}

// Repeats `attempt` (with a new hidden name each time) while the name it tried is taken, a hundred times at most.
template <typename Attempt>
std::error_code while_name_taken(const Attempt& attempt) {
    std::error_code ec = system_error(ERROR_ALREADY_EXISTS);
    for (int tries = 0; tries < hidden_name_attempts && means_taken(ec); ++tries) ec = attempt();
    return ec;
}

// A new hidden name in the output folder, ".prtconv-<pid>-<16 hex digits>" and `tail`: ".tmp" for a
// file being written.
std::wstring hidden_name(const std::wstring& tail = L".tmp");

// Whether two names are one name to Windows (letter case aside).
bool same_name(const std::wstring& a, const std::wstring& b);

// The name that the folder holds for what `path` names (the long name where `path` ends in a short
// one); empty when it names nothing.
std::wstring held_name(const std::wstring& path);

// Whether `name` in `folder` reaches a file of another name: the short (8.3) name of another file.
// `held_out`, where given, receives the name the folder holds (empty when it cannot be read).
bool is_alias(const std::wstring& folder, const std::wstring& name, std::wstring* held_out = nullptr);

// The path with each short (8.3) name replaced by the long one, as far as the system can tell.
std::wstring long_path(const std::wstring& path);

// Removes an open file's name once its last handle closes, at once where the file system can; a
// read-only file too, whose attribute stays where the file lives on under another name.
std::error_code mark_for_deletion(HANDLE file);

// Writes all of `data` through `write_some`, which has WriteFile's shape (false on failure, else the count it
// took): a write that takes nothing and reports no error is a full disk, as on Linux, and is never asked again.
template <typename Write>
std::error_code write_through(const Write& write_some, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(size < (1U << 30) ? size : (1U << 30));
        if (!write_some(data, chunk, written)) return last_error();
        if (written == 0 || written > chunk) return system_error(ERROR_DISK_FULL);
        data += written;
        size -= written;
    }
    return {};
}

// Writes all of `data` at the file's position.
std::error_code write_all(HANDLE handle, const char* data, std::size_t size);

}  // namespace prtconv
