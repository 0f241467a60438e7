// Windows delivery: part file and errmsg.log written under a hidden name marked for deletion, then given their name.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "conversion/file_system.hpp"
#include "conversion/leftovers.hpp"
#include "conversion/nt_files_windows.hpp"
#include "conversion/signals.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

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
        ec = write_all(to, buffer.get(), read);
        if (ec) {
            where = fault::output;
            return false;
        }
        copied += read;
    }
}

// The part file while it is written, created beside the target already marked to be deleted when
// closed (no instant exists in which a killed process leaves it named) and, once complete and on
// stable storage, given the target's name as a second link, so that closing removes the temporary one.
class staged_file {
public:
    staged_file(const folder_handle& folder, std::wstring name)
        : folder_path_(folder.path().native()), target_name_(std::move(name)), folder_(handle_of(folder.native())) {
        // Held from its creation to its end, without delete sharing for others' opens: no sweep takes it.
        error_ = while_name_taken([this] {
            staged_name_ = hidden_name();
            return open_in_folder(folder_, staged_name_, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                                  FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, file_);
        });
    }

    [[nodiscard]] HANDLE handle() const { return file_.get(); }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    std::error_code commit() {
        if (!::FlushFileBuffers(file_.get())) return last_error();
        // The target's name may be the short name of another file, which must stay as it is.
        if (is_alias(folder_path_, target_name_)) return system_error(ERROR_FILE_EXISTS);
        // The name is normally free. The link never replaces: where links are refused, a replacing
        // link may remove the old file first (Wine does) and put nothing in its place.
        const std::error_code linked = name_in_folder(file_.get(), folder_, target_name_, false, FileLinkInformation);
        if (!linked) return close_named();
        // Windows refuses to replace a read-only file, which Wine would replace: it is left as it is.
        if (target_is_read_only()) return system_error(ERROR_ACCESS_DENIED);
        if (means_taken(linked)) return replace_through_link();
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

    [[nodiscard]] bool target_is_read_only() const {
        unique_handle target;
        if (open_in_folder(folder_, target_name_, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, target))
            return false;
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
        std::error_code ec = while_name_taken([&] {
            linked_name = hidden_name();
            return name_in_folder(file_.get(), folder_, linked_name, false, FileLinkInformation);
        });
        if (means_taken(ec)) return ec;
        if (ec) return move_instead();
        // Until the rename, a killed process leaves the complete file under that name (held by this run
        // until then), for the next sweep of the folder to remove.
        unique_handle linked;
        ec = open_in_folder(folder_, linked_name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                            linked);
        if (ec) return ec;
        ec = retry_while_held(
            [&] { return name_in_folder(linked.get(), folder_, target_name_, true, FileRenameInformation); });
        if (ec) {
            mark_for_deletion(linked.get());
            return ec;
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
        const std::error_code ec = retry_while_held(
            [&] { return name_in_folder(file_.get(), folder_, target_name_, true, FileRenameInformation); });
        if (!ec) return close_named();
        mark_for_deletion(file_.get());
        return ec;
    }

    std::error_code copy_to_marked_file() {
        // The finished copy is read through a handle of its own: a FUSE FAT file system (fusefat)
        // answers reads through the handle that wrote a file with zeros.
        unique_handle finished;
        std::error_code ec = open_in_folder(folder_, staged_name_, GENERIC_READ, FILE_OPEN,
                                            FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, finished);
        if (ec) return ec;
        unique_handle copy;
        ec = while_name_taken([&] {
            return open_in_folder(folder_, hidden_name(), GENERIC_WRITE | DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                                  copy);
        });
        if (ec) return ec;
        // Between creation and this mark a killed process leaves an empty temporary file.
        FILE_DISPOSITION_INFO remove{TRUE};
        if (!::SetFileInformationByHandle(copy.get(), FileDispositionInfo, &remove, sizeof remove)) {
            ec = last_error();
            mark_for_deletion(copy.get());
            return ec;
        }
        std::uint64_t copied = 0;
        fault where = fault::none;
        if (!copy_rest(finished.get(), copy.get(), copied, where, ec)) return ec;
        if (!::FlushFileBuffers(copy.get())) return last_error();
        FILE_DISPOSITION_INFO keep{FALSE};
        if (!::SetFileInformationByHandle(copy.get(), FileDispositionInfo, &keep, sizeof keep)) return last_error();
        // Between these two calls a killed process leaves the complete file under its temporary name.
        ec = retry_while_held(
            [&] { return name_in_folder(copy.get(), folder_, target_name_, true, FileRenameInformation); });
        if (ec) {
            mark_for_deletion(copy.get());
            return ec;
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

// Console events are held off where they matter (the stale entry's test); nothing else needs taking over.
void take_over_termination_signals() {}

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
    // errmsg.log's folder is swept here, by the one delivery that writes there.
    sweep_leftovers(folder);
    staged_file staged(folder, name);
    if (staged.error()) return staged.error();
    ec = write_all(staged.handle(), bytes.data(), bytes.size());
    if (ec) return ec;
    return staged.commit();
}

}  // namespace prtconv
