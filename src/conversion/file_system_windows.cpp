// Windows side of the conversion's disk access: verbatim paths, Win32 queries, staged files marked for deletion.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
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
constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION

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

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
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

// A file's identity, readable without any access right: its volume's serial number and its file id
// (128 bits where the file system has them, as ReFS does, else the 64-bit file index).
bool read_identity(const fs::path& path, FILE_ID_INFO& id, std::error_code& ec) {
    const unique_handle handle = own(::CreateFileW(verbatim(path.native()).c_str(), 0, share_all, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
        ec = last_error();
        return false;
    }
    if (::GetFileInformationByHandleEx(handle.get(), FileIdInfo, &id, sizeof id)) return true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info)) {
        ec = last_error();
        return false;
    }
    id = {};
    id.VolumeSerialNumber = info.dwVolumeSerialNumber;
    const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
    std::memcpy(id.FileId.Identifier, &index, sizeof index);
    return true;
}

// Opens or creates `name` relative to an open folder, so that the folder's path length is paid once
// and a longer temporary name never fails where the target's would not.
NTSTATUS open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                        HANDLE& handle) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<PWSTR>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    return ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                          disposition, options | FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// Moves an open file onto `name` in an open folder, replacing what is there.
NTSTATUS rename_in_folder(HANDLE file, HANDLE folder, const std::wstring& name) {
    const ULONG name_size = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    const std::size_t size =
        std::max(offsetof(FILE_RENAME_INFORMATION, FileName) + name_size, sizeof(FILE_RENAME_INFORMATION));
    const std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[(size + 7) / 8]());
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.get());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = folder;
    info->FileNameLength = name_size;
    std::memcpy(info->FileName, name.data(), name_size);
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(size), FileRenameInformation);
}

bool set_delete_disposition(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The part file while it is written, beside the target and marked for deletion until it is complete
// and on stable storage, so that the system removes it whatever ends the process before the move.
class staged_file {
public:
    explicit staged_file(const fs::path& target) {
        std::wstring folder;
        std::tie(folder, target_name_) = split_folder(verbatim(target.native()));
        folder_ = own(::CreateFileW(folder.c_str(), FILE_TRAVERSE, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!folder_) {
            error_ = last_error();
            return;
        }
        std::random_device random;
        NTSTATUS status = name_collision;
        for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt) {
            wchar_t name[64];
            std::swprintf(name, 64, L".prtconv-%lu-%08x%08x.tmp", ::GetCurrentProcessId(), random(), random());
            HANDLE created = nullptr;
            status = open_in_folder(folder_.get(), name, GENERIC_WRITE | DELETE, FILE_CREATE, 0, created);
            if (NT_SUCCESS(status)) {
                file_.reset(created);
                name_ = name;
            }
        }
        if (!NT_SUCCESS(status)) {
            error_ = status_error(status);
        } else if (!set_delete_disposition(file_.get(), true)) {
            error_ = last_error();
            remove_now();
        }
    }

    [[nodiscard]] HANDLE handle() const { return file_.get(); }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    std::error_code commit() {
        if (!::FlushFileBuffers(file_.get())) return last_error();
        // Between these two calls a killed process leaves the complete file under its temporary name.
        if (!set_delete_disposition(file_.get(), false)) return last_error();
        const NTSTATUS status = rename_in_folder(file_.get(), folder_.get(), target_name_);
        if (!NT_SUCCESS(status)) {
            if (!set_delete_disposition(file_.get(), true)) remove_now();
            return status_error(status);
        }
        // The new name on stable storage too.
        if (!::FlushFileBuffers(file_.get())) return last_error();
        if (!::CloseHandle(file_.release())) return last_error();
        return {};
    }

private:
    // For a file that could not be marked: removed through a second handle that deletes on close.
    void remove_now() {
        file_.reset();
        HANDLE deleting = nullptr;
        if (NT_SUCCESS(open_in_folder(folder_.get(), name_, DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE, deleting)))
            ::CloseHandle(deleting);
    }

    unique_handle folder_;
    unique_handle file_;
    std::wstring name_;
    std::wstring target_name_;
    std::error_code error_;
};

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
    return narrow(text);
}

fs::file_status path_status(const fs::path& path, std::error_code& ec) { return query_status(path, true, ec); }
fs::file_status path_link_status(const fs::path& path, std::error_code& ec) { return query_status(path, false, ec); }

void remove_path(const fs::path& path, std::error_code& ec) {
    const std::wstring full = verbatim(path.native());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        ec = means_absent(error) ? std::error_code() : system_error(error);
        return;
    }
    // A link to a folder is a folder entry itself; removing it leaves the folder it leads to alone.
    const BOOL removed = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(full.c_str())
                                                                                 : ::DeleteFileW(full.c_str());
    ec = removed ? std::error_code() : last_error();
}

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

bool same_file(const fs::path& a, const fs::path& b, std::error_code& ec) {
    FILE_ID_INFO first{};
    FILE_ID_INFO second{};
    if (!read_identity(a, first, ec)) return false;
    if (!read_identity(b, second, ec)) {
        // A link that leads to no file names nothing, and is not `a`.
        std::error_code ignored;
        if (means_absent(static_cast<DWORD>(ec.value())) &&
            path_link_status(b, ignored).type() == fs::file_type::symlink)
            ec.clear();
        return false;
    }
    ec.clear();
    return first.VolumeSerialNumber == second.VolumeSerialNumber &&
           std::memcmp(&first.FileId, &second.FileId, sizeof first.FileId) == 0;
}

delivery_outcome deliver_copy(const std::string& input_text, const fs::path& target) {
    const unique_handle input = own(::CreateFileW(path_from_text(input_text).c_str(), GENERIC_READ, share_all, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!input) return {fault::input, last_error()};
    staged_file staged(target);
    if (staged.error()) return {fault::output, staged.error()};
    // 128 KiB, allocated once: constant memory at every size.
    constexpr DWORD buffer_size = 128 * 1024;
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(input.get(), buffer.get(), buffer_size, &read, nullptr)) return {fault::input, last_error()};
        if (read == 0) break;
        std::error_code ec;
        if (!write_all(staged.handle(), buffer.get(), read, ec)) return {fault::output, ec};
    }
    if (const std::error_code ec = staged.commit()) return {fault::output, ec};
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
