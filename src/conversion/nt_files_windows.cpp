// Windows-internal file helpers: verbatim paths, handles relative to a folder, names the folder holds, deletion marks.
#include "conversion/nt_files_windows.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <random>
#include <string_view>
#include <tuple>

#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"

namespace prtconv {

std::error_code system_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return system_error(::GetLastError()); }
std::error_code status_error(NTSTATUS status) { return system_error(::RtlNtStatusToDosError(status)); }

bool means_taken(const std::error_code& ec) {
    return ec == system_error(ERROR_ALREADY_EXISTS) || ec == system_error(ERROR_FILE_EXISTS);
}

bool means_held(const std::error_code& ec) {
    return ec == system_error(ERROR_SHARING_VIOLATION) || ec == system_error(ERROR_ACCESS_DENIED);
}

bool means_absent(const std::error_code& ec) {
    if (ec.category() != std::system_category()) return false;
    const auto error = static_cast<DWORD>(ec.value());
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH ||
           error == ERROR_BAD_NET_NAME || error == ERROR_INVALID_DRIVE;
}

unique_handle own(HANDLE handle) { return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

// A handle is an integer that Windows hands out, never a pointer to dereference.
HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);  // NOLINT(performance-no-int-to-ptr)
}

namespace {

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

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

std::pair<std::wstring, std::wstring> split_folder(const std::wstring& path) {
    const auto at = path.find_last_of(L"\\/");
    if (at == std::wstring::npos) return {L".", path};
    std::wstring folder = path.substr(0, at);
    // "\\?\C:" is the volume itself; its root folder is "\\?\C:\".
    if (folder.empty() || folder.back() == L':') folder += L'\\';
    return {folder, path.substr(at + 1)};
}

std::error_code open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                               ULONG options, unique_handle& handle, ULONG share) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<PWSTR>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                       disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return status_error(status);
    handle.reset(opened);
    return {};
}

unique_handle open_folder_handle(const std::wstring& folder, std::error_code& ec) {
    constexpr DWORD checked = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    for (const DWORD access : {DWORD{checked | FILE_LIST_DIRECTORY}, checked, DWORD{FILE_TRAVERSE}}) {
        unique_handle handle = own(::CreateFileW(folder.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        const DWORD error = ::GetLastError();
        if (handle) return handle;
        ec = system_error(error);
        if (error != ERROR_ACCESS_DENIED) break;
    }
    return {};
}

std::error_code name_in_folder(HANDLE file, HANDLE folder, const std::wstring& name, bool replace,
                               FILE_INFORMATION_CLASS how) {
    const auto name_size = static_cast<ULONG>(name.size() * sizeof(wchar_t));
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
    const NTSTATUS status = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(size), how);
    return NT_SUCCESS(status) ? std::error_code() : status_error(status);
}

std::wstring hidden_name(const std::wstring& tail) {
    static std::random_device random;
    const std::uint64_t value = (std::uint64_t{random()} << 32U) | random();
    const std::string tag = hidden_name_text(::GetCurrentProcessId(), value, {});
    return std::wstring(tag.begin(), tag.end()) + tail;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring held_name(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return {};
    ::FindClose(search);
    return found.cFileName;
}

bool is_alias(const std::wstring& folder, const std::wstring& name, std::wstring* held_out) {
    std::wstring path = folder;
    if (!is_separator(path.back())) path += L'\\';
    path += name;
    const std::wstring held = held_name(path);
    const DWORD error = ::GetLastError();
    if (held_out != nullptr) *held_out = held;
    if (!held.empty()) return !same_name(held, name);
    // A folder that cannot be listed cannot tell; a name with a tilde may then be a short one.
    return !means_absent(system_error(error)) && name.find(L'~') != std::wstring::npos;
}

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

namespace {

// Sets a file's attributes: through its own handle where that may (Wine asks no right for it, and opens a
// read-only file for writing attributes only for root), else through a handle with the right to.
bool set_attributes(HANDLE file, DWORD attributes) {
    // Zero times are left as they are; attributes of zero would be too, hence NORMAL where none is left.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? DWORD{FILE_ATTRIBUTE_NORMAL} : attributes;
    if (::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return true;
    const unique_handle writable = own(::ReOpenFile(file, FILE_WRITE_ATTRIBUTES, share_all, 0));
    return writable && ::SetFileInformationByHandle(writable.get(), FileBasicInfo, &basic, sizeof basic);
}

// Marks a read-only file for deletion where no disposition class that ignores the attribute exists
// (before Windows 10, Wine): the attribute is lifted for the mark alone, and put back where the mark
// is refused all the same or the file lives on under another name (a hard link's other names share it).
std::error_code mark_read_only_for_deletion(HANDLE file, const std::error_code& refused) {
    FILE_BASIC_INFO before{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &before, sizeof before) ||
        (before.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !set_attributes(file, before.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
        return refused;
    FILE_DISPOSITION_INFO on_close{TRUE};
    const std::error_code still_refused =
        ::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close) ? std::error_code()
                                                                                            : last_error();
    BY_HANDLE_FILE_INFORMATION names{};
    const bool lives_on = ::GetFileInformationByHandle(file, &names) && names.nNumberOfLinks > 1;
    if (still_refused || lives_on) set_attributes(file, before.FileAttributes);
    return still_refused;
}

}  // namespace

std::error_code mark_for_deletion(HANDLE file) {
    // Each Windows 10 release knows more of these flags, and file systems differ in the semantics they offer.
    constexpr DWORD posix = FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    constexpr DWORD read_only_too = FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    for (const DWORD flags : {posix | read_only_too, read_only_too, posix}) {
        FILE_DISPOSITION_INFO_EX now{FILE_DISPOSITION_FLAG_DELETE | flags};
        if (::SetFileInformationByHandle(file, disposition_ex, &now, sizeof now)) return {};
    }
    FILE_DISPOSITION_INFO on_close{TRUE};
    if (::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close)) return {};
    return mark_read_only_for_deletion(file, last_error());
}

std::error_code write_all(HANDLE handle, const char* data, std::size_t size) {
    return write_through(
        [handle](const char* chunk, DWORD chunk_size, DWORD& written) {
            return ::WriteFile(handle, chunk, chunk_size, &written, nullptr) != 0;
        },
        data, size);
}

struct folder_handle::owner {
    unique_handle handle;
};

folder_handle::folder_handle() = default;
folder_handle::folder_handle(std::filesystem::path path, std::unique_ptr<owner> native)
    : path_(std::move(path)), owner_(std::move(native)) {}
folder_handle::folder_handle(folder_handle&&) noexcept = default;
folder_handle& folder_handle::operator=(folder_handle&&) noexcept = default;
folder_handle::~folder_handle() = default;

std::intptr_t folder_handle::native() const {
    return owner_ ? reinterpret_cast<std::intptr_t>(owner_->handle.get()) : -1;
}

folder_handle open_folder(const std::filesystem::path& path, std::error_code& ec) {
    const std::wstring full = verbatim(path.native());
    unique_handle handle = open_folder_handle(full, ec);
    if (!handle) return {};
    return {full, std::make_unique<folder_handle::owner>(folder_handle::owner{std::move(handle)})};
}

}  // namespace prtconv
