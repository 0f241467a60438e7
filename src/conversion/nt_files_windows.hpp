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
constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035L);     // STATUS_OBJECT_NAME_COLLISION
constexpr NTSTATUS access_denied = static_cast<NTSTATUS>(0xC0000022L);      // STATUS_ACCESS_DENIED
constexpr NTSTATUS sharing_violation = static_cast<NTSTATUS>(0xC0000043L);  // STATUS_SHARING_VIOLATION
// FileDispositionInfoEx, which the headers declare only for builds that require Windows 10.
constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

std::error_code system_error(DWORD code);
std::error_code last_error();
std::error_code status_error(NTSTATUS status);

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

// Whether an error says that the path names nothing.
bool means_absent(DWORD error);

// Opens or creates `name` relative to an open folder, so that the folder's path length is paid once
// and a longer temporary name never fails where the target's would not; shared in every way unless
// asked otherwise, so that no other program, and no other run of ours, is ever refused by our handle.
NTSTATUS open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                        HANDLE& handle, ULONG share = share_all);

// Opens a folder to work in, with its attributes where they may be read (the stale part file's
// checks need them) and to be searched alone otherwise.
unique_handle open_folder_handle(const std::wstring& folder, std::error_code& ec);

// Gives an open file the name `name` in an open folder: moved there (FileRenameInformation) or
// linked there as one more name (FileLinkInformation), replacing what is there only if asked.
NTSTATUS name_in_folder(HANDLE file, HANDLE folder, const std::wstring& name, bool replace, FILE_INFORMATION_CLASS how);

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
NTSTATUS retry_while_held(const Attempt& attempt) {
    return retry_for_about_a_second(
        attempt, [](NTSTATUS status) { return status == sharing_violation || status == access_denied; });
}

// Repeats `attempt` (with a new hidden name each time) while the name it tried is taken, a hundred times at most.
template <typename Attempt>
NTSTATUS while_name_taken(const Attempt& attempt) {
    NTSTATUS status = name_collision;
    for (int tries = 0; tries < hidden_name_attempts && status == name_collision; ++tries) status = attempt();
    return status;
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

// Removes an open file's name once its last handle closes, at once where the file system can.
bool mark_for_deletion(HANDLE file);

// Writes all of `data` at the file's position; false with `ec` set where a write fails.
bool write_all(HANDLE handle, const char* data, std::size_t size, std::error_code& ec);

}  // namespace prtconv
