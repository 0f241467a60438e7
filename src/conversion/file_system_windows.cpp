// Windows side of the conversion's disk access: verbatim paths, Win32 queries, staged files marked for deletion.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "conversion/file_system.hpp"
#include "conversion/file_system_windows.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = true;
const std::string_view text_line_end = "\r\n";

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035L);     // STATUS_OBJECT_NAME_COLLISION
constexpr NTSTATUS access_denied = static_cast<NTSTATUS>(0xC0000022L);      // STATUS_ACCESS_DENIED
constexpr NTSTATUS sharing_violation = static_cast<NTSTATUS>(0xC0000043L);  // STATUS_SHARING_VIOLATION
// The caller reads errmsg.log as GBK whatever code page the machine runs with.
constexpr UINT gbk = 936;
// FileDispositionInfoEx, which the headers declare only for builds that require Windows 10.
constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

std::error_code system_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return system_error(::GetLastError()); }
std::error_code status_error(NTSTATUS status) { return system_error(::RtlNtStatusToDosError(status)); }

struct handle_closer {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
// An open handle, closed when it goes out of scope; empty when the open failed.
using unique_handle = std::unique_ptr<void, handle_closer>;
unique_handle own(HANDLE handle) { return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

// Command-line text is in the active code page (GBK on the callers' machines); the standard
// library would read narrow paths as UTF-8.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// In the active code page by default; in GBK, characters it lacks become '?', never a look-alike.
std::string narrow(const std::wstring& wide, UINT code_page = CP_ACP) {
    if (wide.empty()) return {};
    const DWORD flags = code_page == CP_ACP ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* unknown = code_page == CP_ACP ? nullptr : "?";
    const int length = static_cast<int>(wide.size());
    const int size = ::WideCharToMultiByte(code_page, flags, wide.data(), length, nullptr, 0, unknown, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(code_page, flags, wide.data(), length, text.data(), size, unknown, nullptr);
    return text;
}

std::vector<std::pair<std::string, std::wstring>>& exact_names() {
    static std::vector<std::pair<std::string, std::wstring>> names;
    return names;
}

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Every Win32 call gets a path as Windows resolves it (working directory, "X:" as drive X's current
// folder, "." and "..", trailing dots and spaces) in its verbatim \\?\ form, which lifts the
// 260-character limit and stops any further rewriting; verbatim and device paths stay as they are.
std::wstring verbatim(const std::wstring& path) {
    if (path.empty() || starts_with(path, LR"(\\?\)") || starts_with(path, LR"(\??\)")) return path;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0) return path;  // the Win32 call that gets it then says what is wrong
        const bool fits = size < full.size();
        full.resize(size);
        if (fits) break;
    }
    if (starts_with(full, LR"(\\.\)") || starts_with(full, LR"(\\?\)")) return full;
    if (starts_with(full, LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

// Drops the separators that end a path, except that of a drive's root folder; says whether any did.
bool drop_trailing_separators(std::wstring& path) {
    bool dropped = false;
    while (path.size() > 4 && is_separator(path.back()) && path[path.size() - 2] != L':') {
        path.pop_back();
        dropped = true;
    }
    return dropped;
}

// A resolved path's folder, in a form that opens it, and its last name.
std::pair<std::wstring, std::wstring> split_folder(const std::wstring& path) {
    const auto at = path.find_last_of(L"\\/");
    if (at == std::wstring::npos) return {L".", path};
    std::wstring folder = path.substr(0, at);
    // "\\?\C:" is the volume itself; its root folder is "\\?\C:\".
    if (folder.empty() || folder.back() == L':') folder += L'\\';
    return {folder, path.substr(at + 1)};
}

bool means_absent(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH ||
           error == ERROR_BAD_NET_NAME || error == ERROR_INVALID_DRIVE;
}

fs::file_status failed_status(DWORD error, std::error_code& ec) {
    ec = system_error(error);
    return fs::file_status(means_absent(error) ? fs::file_type::not_found : fs::file_type::none);
}

// Win32's own queries, as the C runtime's stat rejects names that Windows opens; a trailing
// separator asks for a folder, as it does on the command line.
fs::file_status query_status(const fs::path& path, bool follow_links, std::error_code& ec) {
    std::wstring full = verbatim(path.native());
    if (full.empty()) return failed_status(ERROR_FILE_NOT_FOUND, ec);
    const bool folder_only = drop_trailing_separators(full);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &data)) return failed_status(::GetLastError(), ec);
    DWORD attributes = data.dwFileAttributes;
    bool is_link = false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // These attributes are the link's; its handle tells its kind, or leads to the file it names.
        const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        const unique_handle handle =
            own(::CreateFileW(full.c_str(), 0, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!handle) return failed_status(::GetLastError(), ec);
        if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
            return failed_status(::GetLastError(), ec);
        attributes = tag.FileAttributes;
        is_link = !follow_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                  IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
    }
    const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder_only && !is_folder) return failed_status(ERROR_PATH_NOT_FOUND, ec);
    ec.clear();
    if (is_link) return fs::file_status(fs::file_type::symlink);
    return fs::file_status(is_folder ? fs::file_type::directory : fs::file_type::regular);
}

// Opens or creates `name` relative to an open folder, so that the folder's path length is paid once
// and a longer temporary name never fails where the target's would not; shared in every way, so
// that no other program, and no other run of ours, is ever refused by our handle.
NTSTATUS open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                        HANDLE& handle, ULONG share = share_all) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<PWSTR>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    return ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                          disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

unique_handle open_folder(const std::wstring& folder, std::error_code& ec) {
    unique_handle handle = own(::CreateFileW(folder.c_str(), FILE_TRAVERSE, share_all, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) ec = last_error();
    return handle;
}

// Marks a read-only file for deletion where no disposition class that ignores the attribute exists
// (before Windows 10, Wine): the attribute is lifted for the mark alone and put back if the mark is
// refused all the same. The error of the refused mark stays the last error.
bool mark_read_only_for_deletion(HANDLE file) {
    const DWORD refused = ::GetLastError();
    // Attributes need their own access right, which the caller's handle may lack.
    const unique_handle attributes =
        own(::ReOpenFile(file, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, 0));
    FILE_BASIC_INFO before{};
    if (!attributes || !::GetFileInformationByHandleEx(attributes.get(), FileBasicInfo, &before, sizeof before) ||
        (before.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        ::SetLastError(refused);
        return false;
    }
    // Zero times are left as they are; attributes of zero would be too, hence NORMAL where none is left.
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = before.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(attributes.get(), FileBasicInfo, &writable, sizeof writable)) {
        ::SetLastError(refused);
        return false;
    }
    FILE_DISPOSITION_INFO on_close{TRUE};
    if (::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close)) return true;
    const DWORD error = ::GetLastError();
    FILE_BASIC_INFO restored{};
    restored.FileAttributes = before.FileAttributes;
    ::SetFileInformationByHandle(attributes.get(), FileBasicInfo, &restored, sizeof restored);
    ::SetLastError(error);
    return false;
}

// Gives an open file the name `name` in an open folder: moved there (FileRenameInformation) or
// linked there as one more name (FileLinkInformation), replacing what is there only if asked.
NTSTATUS name_in_folder(HANDLE file, HANDLE folder, const std::wstring& name, bool replace,
                        FILE_INFORMATION_CLASS how) {
    const ULONG name_size = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    const std::size_t size =
        std::max(offsetof(FILE_RENAME_INFORMATION, FileName) + name_size, sizeof(FILE_RENAME_INFORMATION));
    const std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[(size + 7) / 8]());
    // The link information has the rename information's layout.
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.get());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = name_size;
    std::memcpy(info->FileName, name.data(), name_size);
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(size), how);
}

// Tries again for about a second while another program holds the name: virus scanners and indexers
// open new files for a moment, and a run still writing errmsg.log holds it as briefly.
template <typename Attempt>
NTSTATUS retry_while_held(const Attempt& attempt) {
    const ULONGLONG deadline = ::GetTickCount64() + 1000;
    for (;;) {
        const NTSTATUS status = attempt();
        if ((status != sharing_violation && status != access_denied) || ::GetTickCount64() >= deadline) return status;
        ::Sleep(20);
    }
}

// A new hidden name in the output folder: ".tmp" for a file being written, ".aside" for an entry
// moved out of a part file's way.
std::wstring hidden_name(const wchar_t* suffix = L"tmp") {
    static std::random_device random;
    wchar_t name[64];
    std::swprintf(name, 64, L".prtconv-%lu-%08x%08x.%ls", ::GetCurrentProcessId(), random(), random(), suffix);
    return name;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The name that the folder holds for what `path` names (the long name where `path` ends in a short
// one); empty when it names nothing.
std::wstring held_name(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return {};
    ::FindClose(search);
    return found.cFileName;
}

// Whether `name` in `folder` reaches a file of another name: the short (8.3) name of another file.
// `held_out`, where given, receives the name the folder holds (empty when it cannot be read).
bool is_alias(const std::wstring& folder, const std::wstring& name, std::wstring* held_out = nullptr) {
    std::wstring path = folder;
    if (!is_separator(path.back())) path += L'\\';
    const std::wstring held = held_name(path + name);
    if (held_out != nullptr) *held_out = held;
    if (!held.empty()) return !same_name(held, name);
    // A folder that cannot be listed cannot tell; a name with a tilde may then be a short one.
    return !means_absent(::GetLastError()) && name.find(L'~') != std::wstring::npos;
}

// The path with each short (8.3) name replaced by the long one, as far as the system can tell.
std::wstring long_path(const std::wstring& path) {
    std::wstring folder;
    std::wstring name;
    std::tie(folder, name) = split_folder(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetLongPathNameW(folder.c_str(), full.data(), static_cast<DWORD>(full.size()));
        if (size == 0) {
            full = folder;
            break;
        }
        const bool fits = size < full.size();
        full.resize(size);
        if (fits) break;
    }
    const std::wstring held = held_name(path);
    if (!is_separator(full.back())) full += L'\\';
    return full + (held.empty() ? name : held);
}

// The input opened by its path, links followed, with no access right or sharing asked; empty where
// it no longer opens.
unique_handle open_input(const std::string& input_text) {
    return own(::CreateFileW(path_from_text(input_text).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A file's identity (volume serial number and 128-bit file id where the file system has one, else
// the 64-bit index) and its number of names; nothing where the file system reports no id (some
// network shares), which then proves nothing.
struct file_identity {
    FILE_ID_INFO id{};
    DWORD links = 0;
};

std::optional<file_identity> identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (file == nullptr || !::GetFileInformationByHandle(file, &info)) return std::nullopt;
    file_identity identity;
    identity.links = info.nNumberOfLinks;
    if (!::GetFileInformationByHandleEx(file, FileIdInfo, &identity.id, sizeof identity.id)) {
        identity.id.VolumeSerialNumber = info.dwVolumeSerialNumber;
        const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
        std::memcpy(identity.id.FileId.Identifier, &index, sizeof index);
    }
    static const FILE_ID_128 none{};
    if (std::memcmp(&identity.id.FileId, &none, sizeof none) == 0) return std::nullopt;
    return identity;
}

bool same_identity(const std::optional<file_identity>& a, const std::optional<file_identity>& b) {
    return a && b && a->id.VolumeSerialNumber == b->id.VolumeSerialNumber &&
           std::memcmp(&a->id.FileId, &b->id.FileId, sizeof a->id.FileId) == 0;
}

// Removes an open file's name once its last handle closes, at once where the file system can; a
// read-only file too, as the platform's own remove does.
bool mark_for_deletion(HANDLE file) {
    // Each Windows 10 release knows more of these flags, and file systems differ in the semantics they offer.
    constexpr DWORD posix = FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    constexpr DWORD read_only_too = FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    for (const DWORD flags : {posix | read_only_too, read_only_too, posix}) {
        FILE_DISPOSITION_INFO_EX now{FILE_DISPOSITION_FLAG_DELETE | flags};
        if (::SetFileInformationByHandle(file, disposition_ex, &now, sizeof now)) return true;
    }
    FILE_DISPOSITION_INFO on_close{TRUE};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close) != 0 ||
           mark_read_only_for_deletion(file);
}

bool write_all(HANDLE handle, const char* data, std::size_t size, std::error_code& ec) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(size < (1U << 30) ? size : (1U << 30));
        if (!::WriteFile(handle, data, chunk, &written, nullptr)) {
            ec = last_error();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Copies what is left to read of `from` to the end of `to`, through one 128 KiB buffer at every size.
bool copy_rest(HANDLE from, HANDLE to, std::uint64_t& copied, fault& where, std::error_code& ec) {
    constexpr DWORD buffer_size = 128 * 1024;
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(from, buffer.get(), buffer_size, &read, nullptr)) {
            where = fault::input;
            ec = last_error();
            return false;
        }
        if (read == 0) return true;
        if (!write_all(to, buffer.get(), read, ec)) {
            where = fault::output;
            return false;
        }
        copied += read;
    }
}

// Whether `name` is a hidden name that hidden_name() gives a file being written: ".prtconv-", the
// process id, "-", 16 hexadecimal digits and ".tmp".
bool is_staged_name(const std::wstring& name) {
    const std::wstring_view prefix = L".prtconv-";
    const std::wstring_view suffix = L".tmp";
    if (name.size() < prefix.size() + 2 + 16 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::wstring middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto dash = middle.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || middle.size() - dash - 1 != 16) return false;
    const auto digits = [&](std::size_t from, std::size_t to, const wchar_t* allowed) {
        return middle.find_first_not_of(allowed, from) >= to;
    };
    return digits(0, dash, L"0123456789") && digits(dash + 1, middle.size(), L"0123456789abcdef");
}

// Removes from an open folder the files being written that a process left when it was ended
// between two calls below (an empty second copy before its mark; a complete copy whose mark was
// lifted, or its second link, before the rename): opened without sharing, a file opens only when
// no process holds it, and every run holds its own from their creation to their end.
void remove_leftovers(HANDLE folder, std::wstring folder_path) {
    if (!is_separator(folder_path.back())) folder_path += L'\\';
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW((folder_path + L".prtconv-*.tmp").c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!is_staged_name(found.cFileName) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        HANDLE opened = nullptr;
        if (!NT_SUCCESS(open_in_folder(folder, found.cFileName, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, opened, 0)))
            continue;
        const unique_handle leftover(opened);
        mark_for_deletion(leftover.get());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

// The part file while it is written, created beside the target already marked to be deleted when
// closed (no instant exists in which a killed process leaves it named) and, once complete and on
// stable storage, given the target's name as a second link, so that closing removes the temporary one.
class staged_file {
public:
    explicit staged_file(const fs::path& target) {
        std::tie(folder_path_, target_name_) = split_folder(verbatim(target.native()));
        folder_ = open_folder(folder_path_, error_);
        if (!folder_) return;
        remove_leftovers(folder_.get(), folder_path_);
        NTSTATUS status = name_collision;
        for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt) {
            staged_name_ = hidden_name();
            HANDLE created = nullptr;
            status = open_in_folder(folder_.get(), staged_name_, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, created);
            if (NT_SUCCESS(status)) file_.reset(created);
        }
        if (!NT_SUCCESS(status)) error_ = status_error(status);
    }

    [[nodiscard]] HANDLE handle() const { return file_.get(); }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    std::error_code commit() {
        if (!::FlushFileBuffers(file_.get())) return last_error();
        // The target's name may be the short name of another file, which must stay as it is.
        if (is_alias(folder_path_, target_name_)) return system_error(ERROR_FILE_EXISTS);
        // The name is normally free. The link never replaces: where links are refused, a replacing
        // link may remove the old file first (Wine does) and put nothing in its place.
        const NTSTATUS status = name_in_folder(file_.get(), folder_.get(), target_name_, false, FileLinkInformation);
        if (NT_SUCCESS(status)) return close_named();
        // Windows refuses to replace a read-only file, which Wine would replace: it is left as it is.
        if (target_is_read_only()) return system_error(ERROR_ACCESS_DENIED);
        if (status == name_collision) return replace_through_link();
        return move_instead();
    }

private:
    // The new name on stable storage too, as far as the system allows: the bytes were flushed before
    // the file took its name, so the part file is complete whatever this says. Closing removes only
    // the temporary name.
    std::error_code close_named() {
        ::FlushFileBuffers(file_.get());
        if (!::CloseHandle(file_.release())) return last_error();
        return {};
    }

    bool target_is_read_only() const {
        HANDLE opened = nullptr;
        if (!NT_SUCCESS(open_in_folder(folder_.get(), target_name_, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                       FILE_OPEN_REPARSE_POINT, opened)))
            return false;
        const unique_handle target(opened);
        FILE_BASIC_INFO basic{};
        return ::GetFileInformationByHandleEx(target.get(), FileBasicInfo, &basic, sizeof basic) &&
               (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    }

    // Another file holds the name (errmsg.log, a part file that came meanwhile): the complete file
    // takes a second hidden name, and that name is renamed over the target, so that the old file
    // keeps its name until the new one has it. A file system that refuses the link takes the
    // fallbacks instead.
    std::error_code replace_through_link() {
        std::wstring linked_name;
        NTSTATUS status = name_collision;
        for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt) {
            linked_name = hidden_name();
            status = name_in_folder(file_.get(), folder_.get(), linked_name, false, FileLinkInformation);
        }
        if (status == name_collision) return status_error(status);
        if (!NT_SUCCESS(status)) return move_instead();
        // Until the rename, a killed process leaves the complete file under that name, for the next
        // run in the folder to remove.
        HANDLE opened = nullptr;
        status = open_in_folder(folder_.get(), linked_name, DELETE, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, opened);
        if (!NT_SUCCESS(status)) return status_error(status);
        unique_handle linked(opened);
        status = retry_while_held(
            [&] { return name_in_folder(linked.get(), folder_.get(), target_name_, true, FileRenameInformation); });
        if (!NT_SUCCESS(status)) {
            mark_for_deletion(linked.get());
            return status_error(status);
        }
        linked.reset();
        return close_named();
    }

    // Without hard links (FAT, exFAT, some shares) the file is moved onto the target instead, once its
    // mark is lifted (Windows 10 and later); elsewhere its bytes go to a file marked just after creation.
    std::error_code move_instead() {
        FILE_DISPOSITION_INFO_EX keep{FILE_DISPOSITION_FLAG_ON_CLOSE};
        if (!::SetFileInformationByHandle(file_.get(), disposition_ex, &keep, sizeof keep))
            return copy_to_marked_file();
        // Between these two calls a killed process leaves the complete file under its temporary name.
        const NTSTATUS status = retry_while_held(
            [&] { return name_in_folder(file_.get(), folder_.get(), target_name_, true, FileRenameInformation); });
        if (NT_SUCCESS(status)) return close_named();
        mark_for_deletion(file_.get());
        return status_error(status);
    }

    std::error_code copy_to_marked_file() {
        // The finished copy is read through a handle of its own: a FUSE FAT file system (fusefat)
        // answers reads through the handle that wrote a file with zeros.
        HANDLE opened = nullptr;
        NTSTATUS status = open_in_folder(folder_.get(), staged_name_, GENERIC_READ, FILE_OPEN,
                                         FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, opened);
        if (!NT_SUCCESS(status)) return status_error(status);
        const unique_handle finished(opened);
        HANDLE created = nullptr;
        status = name_collision;
        for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt)
            status = open_in_folder(folder_.get(), hidden_name(), GENERIC_WRITE | DELETE, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE, created);
        if (!NT_SUCCESS(status)) return status_error(status);
        unique_handle copy(created);
        // Between creation and this mark a killed process leaves an empty temporary file.
        FILE_DISPOSITION_INFO remove{TRUE};
        if (!::SetFileInformationByHandle(copy.get(), FileDispositionInfo, &remove, sizeof remove)) {
            const std::error_code ec = last_error();
            mark_for_deletion(copy.get());
            return ec;
        }
        std::uint64_t copied = 0;
        fault where = fault::none;
        std::error_code ec;
        if (!copy_rest(finished.get(), copy.get(), copied, where, ec)) return ec;
        if (!::FlushFileBuffers(copy.get())) return last_error();
        FILE_DISPOSITION_INFO keep{FALSE};
        if (!::SetFileInformationByHandle(copy.get(), FileDispositionInfo, &keep, sizeof keep)) return last_error();
        // Between these two calls a killed process leaves the complete file under its temporary name.
        status = retry_while_held(
            [&] { return name_in_folder(copy.get(), folder_.get(), target_name_, true, FileRenameInformation); });
        if (!NT_SUCCESS(status)) {
            mark_for_deletion(copy.get());
            return status_error(status);
        }
        file_ = std::move(copy);
        return close_named();
    }

    std::wstring folder_path_;
    std::wstring target_name_;
    std::wstring staged_name_;
    unique_handle folder_;
    unique_handle file_;
    std::error_code error_;
};

}  // namespace

void read_texts_as(std::vector<std::pair<std::string, std::wstring>> names) { exact_names() = std::move(names); }

fs::path path_from_text(const std::string& text) {
    for (const auto& [named_text, name] : exact_names())
        if (named_text == text) return {verbatim(name)};
    return {verbatim(widen(text))};
}

std::string text_from_path(const fs::path& path) { return narrow(path.native()); }

std::string error_text(const std::error_code& ec) {
    std::wstring text;
    if (ec.category() == std::system_category()) {
        wchar_t* buffer = nullptr;
        const DWORD size = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(ec.value()), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        if (size != 0) text.assign(buffer, size);
        ::LocalFree(buffer);
    }
    if (text.empty()) text = widen(ec.message());
    // Without the full stop (ASCII, or ideographic: GBK A1 A3) and line end, the reason reads alike in every language.
    while (!text.empty() && std::wcschr(L" \t\r\n.\u3002", text.back()) != nullptr) text.pop_back();
    return narrow(text, gbk);
}

fs::file_status path_status(const fs::path& path, std::error_code& ec) { return query_status(path, true, ec); }
fs::file_status path_link_status(const fs::path& path, std::error_code& ec) { return query_status(path, false, ec); }

bool names_a_device(const fs::path& path) {
    const std::wstring& text = path.native();
    const auto start = text.find_last_of(L"\\/");
    std::wstring base = text.substr(start == std::wstring::npos ? 0 : start + 1);
    // Windows reads a name up to its first dot or colon, without trailing spaces, in any letter case.
    base.resize(std::min(base.size(), base.find_first_of(L".:")));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return true;
    // Serial and parallel ports, numbered with a digit or a superscript one, two or three.
    const bool port = base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0);
    return port && ((base[3] >= L'0' && base[3] <= L'9') || base[3] == L'\u00B9' || base[3] == L'\u00B2' ||
                    base[3] == L'\u00B3');
}

stale_outcome remove_stale(const fs::path& target, const std::string& input_text) {
    const auto [folder_path, name] = split_folder(verbatim(target.native()));
    // Another job's file, reached by its short name: it is not this input's part file. Otherwise the
    // folder holds the name as spelled here but for letter case, which a name given back keeps.
    std::wstring own_name;
    if (is_alias(folder_path, name, &own_name)) return {stale_result::failed, system_error(ERROR_FILE_EXISTS)};
    if (own_name.empty()) own_name = name;
    // The input's own name, however it was spelled, needs no test: removing it would remove the input.
    if (same_name(long_path(path_from_text(input_text).native()), long_path(verbatim(target.native()))))
        return {stale_result::is_input, {}};
    std::error_code ec;
    const unique_handle folder = open_folder(folder_path, ec);
    if (!folder) return {stale_result::failed, ec};
    // The entry itself: a link is moved and removed, never the file it leads to. It is shared for
    // reading and writing only, so that no other run moves or removes it while this one holds it;
    // another run that holds it is waited for.
    HANDLE opened = nullptr;
    NTSTATUS status = retry_while_held([&] {
        return open_in_folder(folder.get(), name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                              opened, FILE_SHARE_READ | FILE_SHARE_WRITE);
    });
    if (!NT_SUCCESS(status)) {
        ec = status_error(status);
        if (!means_absent(static_cast<DWORD>(ec.value()))) return {stale_result::failed, ec};
        // Gone already; but where the input is gone with it, another run holds this very entry aside.
        if (!open_input(input_text)) return {stale_result::is_input, {}};
        return {};
    }
    const unique_handle stale(opened);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(stale.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return {stale_result::failed, last_error()};
    // A folder that took the name meanwhile is the caller's, never removed.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return {stale_result::failed, system_error(ERROR_DIRECTORY)};
    std::optional<file_identity> input_before;
    {
        const unique_handle input = open_input(input_text);
        if (!input) return {stale_result::failed, last_error()};
        input_before = identity_of(input.get());
    }
    const std::optional<file_identity> entry = identity_of(stale.get());
    const auto give_back = [&] {
        return name_in_folder(stale.get(), folder.get(), own_name, false, FileRenameInformation);
    };

    // Moved aside under a hidden name, without replacing anything: this frees the name even where
    // another program holds the file with delete sharing, and tells whether the input was this entry.
    status = name_collision;
    for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt)
        status = name_in_folder(stale.get(), folder.get(), hidden_name(L"aside"), false, FileRenameInformation);
    if (!NT_SUCCESS(status)) return {stale_result::failed, status_error(status)};
    // From here until the name is given back or the entry is marked, a killed process leaves it aside.
    bool was_input = true;
    if (const unique_handle input = open_input(input_text)) {
        const std::optional<file_identity> input_after = identity_of(input.get());
        // A path whose file tells no identity where the entry does (Wine's descriptor paths, such as
        // Z:\dev\stdin) proves nothing: the entry gets its name back.
        if (entry && !input_after) {
            status = give_back();
            return {stale_result::failed, NT_SUCCESS(status) ? system_error(ERROR_INVALID_DATA) : status_error(status)};
        }
        // The input still opens: the entry was only another name of it, unless the path reaches the
        // very file whose only name the entry is (a descriptor path), or reached the entry before and
        // another file now (a folder that holds two names differing only in letter case).
        was_input = (same_identity(input_after, entry) && entry->links <= 1) ||
                    (same_identity(input_before, entry) && !same_identity(input_after, entry));
    }
    if (was_input) {
        status = give_back();
        if (!NT_SUCCESS(status) && own_name != name)
            status = name_in_folder(stale.get(), folder.get(), name, false, FileRenameInformation);
        return {stale_result::is_input, NT_SUCCESS(status) ? std::error_code() : status_error(status)};
    }
    if (!mark_for_deletion(stale.get())) {
        ec = last_error();
        give_back();
        return {stale_result::failed, ec};
    }
    return {};
}

fs::path real_file_name(const fs::path& input_path) {
    // The name the folder holds; where the folder cannot be listed, what the system makes of the path.
    const std::wstring full = verbatim(input_path.native());
    return fs::path(long_path(full)).filename();
}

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
    bool locked = false;
    for (int attempt = 0; attempt < 50 && !locked; ++attempt) {
        locked = ::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &sentinel) != 0;
        if (!locked) ::Sleep(20);
    }
    std::error_code ec;
    if (!::SetEndOfFile(file.get())) {
        ec = last_error();
    } else if (write_all(file.get(), bytes.data(), bytes.size(), ec) && !::FlushFileBuffers(file.get())) {
        ec = last_error();
    }
    if (locked) ::UnlockFileEx(file.get(), 0, 1, 0, &sentinel);
    return ec;
}

delivery_outcome deliver_copy(const std::string& input_text, const fs::path& target) {
    const unique_handle input = own(::CreateFileW(path_from_text(input_text).c_str(), GENERIC_READ, share_all, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!input) return {fault::input, last_error()};
    staged_file staged(target);
    if (staged.error()) return {fault::output, staged.error()};
    std::uint64_t copied = 0;
    fault where = fault::none;
    std::error_code ec;
    if (!copy_rest(input.get(), staged.handle(), copied, where, ec)) return {where, ec};
    // An input cut short during the copy: what was read is no longer the input's content.
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(input.get(), &size)) return {fault::input, last_error()};
    if (static_cast<std::uint64_t>(size.QuadPart) < copied) return {fault::input, system_error(ERROR_HANDLE_EOF)};
    if (const std::error_code committed = staged.commit()) return {fault::output, committed};
    return {};
}

std::error_code deliver_bytes(const fs::path& target, std::string_view bytes) {
    staged_file staged(target);
    if (staged.error()) return staged.error();
    std::error_code ec;
    if (!write_all(staged.handle(), bytes.data(), bytes.size(), ec)) return ec;
    return staged.commit();
}

}  // namespace prtconv
