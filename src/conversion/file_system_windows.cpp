// Windows side of the conversion's disk access: verbatim paths, Win32 queries, staged files marked for deletion.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "conversion/file_system.hpp"
#include "conversion/file_system_windows.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/nt_files_windows.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = true;
const std::string_view text_line_end = "\r\n";

namespace {

// The caller reads errmsg.log as GBK whatever code page the machine runs with.
constexpr UINT gbk = 936;
// FileDispositionInfoEx, which the headers declare only for builds that require Windows 10.
constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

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

// Drops the separators that end a path, except that of a drive's root folder; says whether any did.
bool drop_trailing_separators(std::wstring& path) {
    bool dropped = false;
    while (path.size() > 4 && is_separator(path.back()) && path[path.size() - 2] != L':') {
        path.pop_back();
        dropped = true;
    }
    return dropped;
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

}  // namespace

namespace {

// Marks a read-only file for deletion where no disposition class that ignores the attribute exists
// (before Windows 10, Wine): the attribute is lifted for the mark alone and put back if the mark is
// refused all the same. The error of the refused mark stays the last error.
bool mark_read_only_for_deletion(HANDLE file) {
    const DWORD refused = ::GetLastError();
    // The error to leave as the last one (0: marked), set once the attributes' handle is closed.
    const DWORD error = [file, refused]() -> DWORD {
        // Attributes need their own access right, which the caller's handle may lack.
        const unique_handle attributes =
            own(::ReOpenFile(file, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, 0));
        FILE_BASIC_INFO before{};
        if (!attributes || !::GetFileInformationByHandleEx(attributes.get(), FileBasicInfo, &before, sizeof before) ||
            (before.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
            return refused;
        // Zero times are left as they are; attributes of zero would be too, hence NORMAL where none is left.
        FILE_BASIC_INFO writable{};
        writable.FileAttributes = before.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(attributes.get(), FileBasicInfo, &writable, sizeof writable)) return refused;
        FILE_DISPOSITION_INFO on_close{TRUE};
        if (::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close)) return 0;
        const DWORD mark_error = ::GetLastError();
        FILE_BASIC_INFO restored{};
        restored.FileAttributes = before.FileAttributes;
        ::SetFileInformationByHandle(attributes.get(), FileBasicInfo, &restored, sizeof restored);
        return mark_error;
    }();
    if (error == 0) return true;
    ::SetLastError(error);
    return false;
}

}  // namespace

// Removes an open file's name once its last handle closes, at once where the file system can; a
// read-only file too, as the platform's own remove does.
bool mark_for_deletion(HANDLE file) {
    for (const DWORD posix : {DWORD{FILE_DISPOSITION_FLAG_POSIX_SEMANTICS}, DWORD{0}}) {
        FILE_DISPOSITION_INFO_EX now{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE |
                                     posix};
        if (::SetFileInformationByHandle(file, disposition_ex, &now, sizeof now)) return true;
    }
    FILE_DISPOSITION_INFO on_close{TRUE};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &on_close, sizeof on_close) != 0 ||
           mark_read_only_for_deletion(file);
}

namespace {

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

// Whether `name` is a hidden name that hidden_name() gives a file being written (".tmp" its tail).
bool is_staged_name(const std::wstring& name) {
    std::string text;
    for (const wchar_t c : name) {
        if (c >= 0x80) return false;
        text += static_cast<char>(c);
    }
    const std::size_t tag = hidden_name_tag_length(text);
    return tag != 0 && std::string_view(text).substr(tag) == ".tmp";
}

// Removes from an open folder the files being written that a process left when it was ended
// between two calls of a fallback below (an empty second copy, or a complete copy whose mark was
// lifted): opened without sharing, a file opens only when no process holds it, and every run holds
// its own from their creation to their end.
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
    staged_file(const folder_handle& folder, std::wstring name)
        : folder_path_(folder.path().native()),
          target_name_(std::move(name)),
          folder_(reinterpret_cast<HANDLE>(folder.native())) {
        remove_leftovers(folder_, folder_path_);
        NTSTATUS status = name_collision;
        for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt) {
            staged_name_ = hidden_name();
            HANDLE created = nullptr;
            status = open_in_folder(folder_, staged_name_, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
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
        const NTSTATUS status = name_in_folder(file_.get(), folder_, target_name_, false, FileLinkInformation);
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
        if (!NT_SUCCESS(open_in_folder(folder_, target_name_, FILE_READ_ATTRIBUTES, FILE_OPEN,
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
            status = name_in_folder(file_.get(), folder_, linked_name, false, FileLinkInformation);
        }
        if (status == name_collision) return status_error(status);
        if (!NT_SUCCESS(status)) return move_instead();
        // Until the rename, a killed process leaves the complete file under that name, for the next
        // run in the folder to remove.
        HANDLE opened = nullptr;
        status = open_in_folder(folder_, linked_name, DELETE, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, opened);
        if (!NT_SUCCESS(status)) return status_error(status);
        unique_handle linked(opened);
        status = retry_while_held(
            [&] { return name_in_folder(linked.get(), folder_, target_name_, true, FileRenameInformation); });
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
            [&] { return name_in_folder(file_.get(), folder_, target_name_, true, FileRenameInformation); });
        if (NT_SUCCESS(status)) return close_named();
        mark_for_deletion(file_.get());
        return status_error(status);
    }

    std::error_code copy_to_marked_file() {
        // The finished copy is read through a handle of its own: a FUSE FAT file system (fusefat)
        // answers reads through the handle that wrote a file with zeros.
        HANDLE opened = nullptr;
        NTSTATUS status = open_in_folder(folder_, staged_name_, GENERIC_READ, FILE_OPEN,
                                         FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, opened);
        if (!NT_SUCCESS(status)) return status_error(status);
        const unique_handle finished(opened);
        HANDLE created = nullptr;
        status = name_collision;
        for (int attempt = 0; attempt < 100 && status == name_collision; ++attempt)
            status = open_in_folder(folder_, hidden_name(), GENERIC_WRITE | DELETE, FILE_CREATE,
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
            [&] { return name_in_folder(copy.get(), folder_, target_name_, true, FileRenameInformation); });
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
    // The folder's handle, owned by the caller's folder_handle.
    HANDLE folder_;
    unique_handle file_;
    std::error_code error_;
};

}  // namespace

fs::path path_from_text(const std::string& text) { return path_from_name(widen(text)); }

fs::path path_from_name(const std::wstring& name) { return {verbatim(name)}; }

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

// Console events are held off where they matter (the stale entry's test); nothing else needs taking over.
void take_over_termination_signals() {}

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

folder_handle::~folder_handle() {
    if (native_ != invalid) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

folder_handle open_folder(const fs::path& path, std::error_code& ec) {
    const std::wstring full = verbatim(path.native());
    unique_handle handle = open_folder_handle(full, ec);
    if (!handle) return {};
    return {full, reinterpret_cast<std::intptr_t>(handle.release())};
}

delivery_outcome deliver_copy(const fs::path& input_path, const folder_handle& folder, const fs::path& name) {
    const unique_handle input = own(::CreateFileW(input_path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!input) return {fault::input, last_error()};
    staged_file staged(folder, name.native());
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
    const auto [folder_path, name] = split_folder(verbatim(target.native()));
    std::error_code ec;
    const folder_handle folder = open_folder(folder_path, ec);
    if (!folder) return ec;
    staged_file staged(folder, name);
    if (staged.error()) return staged.error();
    if (!write_all(staged.handle(), bytes.data(), bytes.size(), ec)) return ec;
    return staged.commit();
}

}  // namespace prtconv
