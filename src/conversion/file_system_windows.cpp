// Windows side of the conversion's disk access: code-page paths, staged files moved into place, Ctrl+C cleanup.
#include <windows.h>

#include <cwchar>
#include <memory>
#include <random>

#include "conversion/file_system.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = true;
const std::string_view text_line_end = "\r\n";

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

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

// The temporary file being written, for the console control handler, which runs on its own thread.
wchar_t staged_path[32768];
volatile LONG staged_path_set = 0;

BOOL WINAPI remove_staged_file(DWORD) {
    if (staged_path_set != 0) ::DeleteFileW(staged_path);
    return FALSE;  // the default handler then ends the process as usual
}

// Owns the temporary file beside a target until it is moved onto the target: removes it on every
// other way out, including Ctrl+C, Ctrl+Break and a closed console.
class staged_file {
public:
    explicit staged_file(const fs::path& target) : target_(target) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(L".");
        std::random_device random;
        for (int attempt = 0; attempt < 100 && handle_ == INVALID_HANDLE_VALUE; ++attempt) {
            wchar_t name[64];
            std::swprintf(name, 64, L".prtconv-%lu-%08x%08x.tmp", ::GetCurrentProcessId(), random(), random());
            path_ = folder / name;
            if (path_.native().size() >= 32767) {
                error_ = std::make_error_code(std::errc::filename_too_long);
                return;
            }
            arm();
            // Shared for deletion, so the control handler can remove it while it is open.
            handle_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ == INVALID_HANDLE_VALUE) {
                error_ = last_error();
                disarm();
                if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) return;
            }
        }
        if (handle_ != INVALID_HANDLE_VALUE) error_.clear();
    }

    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    ~staged_file() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        if (!committed_ && armed_) ::DeleteFileW(path_.c_str());
        disarm();
    }

    [[nodiscard]] HANDLE handle() const { return handle_; }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    std::error_code commit() {
        if (!::FlushFileBuffers(handle_)) return last_error();
        const HANDLE closing = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(closing)) return last_error();
        if (!::MoveFileExW(path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return last_error();
        committed_ = true;
        disarm();
        return {};
    }

private:
    void arm() {
        const std::wstring& text = path_.native();
        text.copy(staged_path, text.size());
        staged_path[text.size()] = L'\0';
        ::InterlockedExchange(&staged_path_set, 1);
        if (armed_) return;
        armed_ = true;
        ::SetConsoleCtrlHandler(remove_staged_file, TRUE);
    }

    void disarm() {
        if (!armed_) return;
        ::InterlockedExchange(&staged_path_set, 0);
        ::SetConsoleCtrlHandler(remove_staged_file, FALSE);
        armed_ = false;
    }

    fs::path target_;
    fs::path path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool armed_ = false;
    bool committed_ = false;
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

fs::path path_from_text(const std::string& text) { return fs::path(widen(text)); }
std::string text_from_path(const fs::path& path) { return narrow(path.native()); }

std::string error_text(const std::error_code& ec) {
    std::string text = ec.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

bool same_file(const fs::path& a, const fs::path& b, std::error_code& ec) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const fs::path* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Backup semantics open folders too; no access right is needed to read the identity.
        const HANDLE handle =
            ::CreateFileW(paths[i]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            ec = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                     ? std::make_error_code(std::errc::no_such_file_or_directory)
                     : std::error_code(static_cast<int>(error), std::system_category());
            return false;
        }
        const BOOL ok = ::GetFileInformationByHandle(handle, &info[i]);
        if (!ok) ec = last_error();
        ::CloseHandle(handle);
        if (!ok) return false;
    }
    ec.clear();
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

delivery_outcome deliver_copy(const std::string& input_text, const fs::path& target) {
    const HANDLE input = ::CreateFileW(path_from_text(input_text).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (input == INVALID_HANDLE_VALUE) return {fault::input, last_error()};
    delivery_outcome outcome;
    {
        staged_file staged(target);
        if (staged.error()) {
            outcome = {fault::output, staged.error()};
        } else {
            // 128 KiB, allocated once: constant memory at every size.
            constexpr DWORD buffer_size = 128 * 1024;
            std::unique_ptr<char[]> buffer(new char[buffer_size]);
            for (;;) {
                DWORD read = 0;
                if (!::ReadFile(input, buffer.get(), buffer_size, &read, nullptr)) {
                    outcome = {fault::input, last_error()};
                    break;
                }
                if (read == 0) break;
                std::error_code ec;
                if (!write_all(staged.handle(), buffer.get(), read, ec)) {
                    outcome = {fault::output, ec};
                    break;
                }
            }
            if (outcome.where == fault::none) {
                if (const std::error_code ec = staged.commit()) outcome = {fault::output, ec};
            }
        }
    }
    ::CloseHandle(input);
    return outcome;
}

std::error_code deliver_bytes(const fs::path& target, std::string_view bytes) {
    staged_file staged(target);
    if (staged.error()) return staged.error();
    std::error_code ec;
    if (!write_all(staged.handle(), bytes.data(), bytes.size(), ec)) return ec;
    return staged.commit();
}

}  // namespace prtconv
