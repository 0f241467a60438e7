// Windows paths and names: verbatim paths from texts and back, Win32 status queries, device names, error texts.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <string>

#include "conversion/file_system.hpp"
#include "conversion/nt_files_windows.hpp"
#include "conversion/paths_windows.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = true;
const std::string_view text_line_end = "\r\n";

namespace {

// The caller reads errmsg.log as GBK whatever code page the machine runs with.
constexpr UINT gbk = 936;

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
    return fs::file_status(means_absent(ec) ? fs::file_type::not_found : fs::file_type::none);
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

}  // namespace prtconv
