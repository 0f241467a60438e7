// The platform rooms the real disk is made of: paths_* (names, queries, error texts), delivery_* (the open
// folder and staging; nt_files_windows.cpp holds the Windows folder), stale_entry_*, error_log_* (in place).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "conversion/stale_entry.hpp"

namespace prtconv {

// Which side of a copy failed; the conversion logs a different message for each.
enum class fault { none, input, output };

struct delivery_outcome {
    fault where = fault::none;
    std::error_code cause;
};

// An open folder, closed with its one owner (a unique_fd on Linux, a unique_handle on Windows, each
// defined with the platform's delivery). The real disk opens the output folder once; the stale part
// file's removal and the delivery both work relative to it, however long the wait between them and
// whatever happens to the folder's path meanwhile.
class folder_handle {
public:
    struct owner;

    folder_handle();
    folder_handle(std::filesystem::path path, std::unique_ptr<owner> native);
    folder_handle(folder_handle&& other) noexcept;
    folder_handle& operator=(folder_handle&& other) noexcept;
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;
    ~folder_handle();

    // The path it was opened by, for the few queries that take a path (a folder's listing on Windows).
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The descriptor or handle as an integer, -1 when nothing is open; still owned here.
    [[nodiscard]] std::intptr_t native() const;
    explicit operator bool() const { return owner_ != nullptr; }

private:
    std::filesystem::path path_;
    std::unique_ptr<owner> owner_;
};

// Opens a folder to work in; one that may be searched and written but not listed is enough, as for cp.
folder_handle open_folder(const std::filesystem::path& path, std::error_code& ec);

// Where a file name ends at a colon (alternate data streams on Windows).
extern const bool file_name_ends_at_colon;
// The line end of a text-mode stream on this platform.
extern const std::string_view text_line_end;

// Command-line text to a path, through the platform's narrow encoding.
std::filesystem::path path_from_text(const std::string& text);

// What a path names, by the platform's own queries, as std::filesystem::status and symlink_status
// tell it: a path that names nothing is file_type::not_found, with `ec` set.
std::filesystem::file_status path_status(const std::filesystem::path& path, std::error_code& ec);
std::filesystem::file_status path_link_status(const std::filesystem::path& path, std::error_code& ec);

// Whether ordinary programs would reach a device, not a file, by this file name (Windows' reserved
// names such as CON or COM1, whatever their extension).
bool names_a_device(const std::filesystem::path& path);

// What became of a stale part file.
enum class stale_result { removed, is_input, failed };

struct stale_outcome {
    stale_result result = stale_result::removed;
    // Why it failed, where a call said so (the job's line is the same either way).
    std::error_code cause;
};

// Removes the existing entry `name` in `folder` (a stale part file) unless that would take the
// input's data or name with it (is_input: nothing removed), or it cannot be done safely (failed:
// nothing removed). Where both file systems keep identities, they decide and the entry is unlinked
// at once; elsewhere, where names alone cannot tell, the entry is moved aside for a moment and the
// input opened by its path (stale_entry.hpp has the decision).
stale_outcome remove_stale(const folder_handle& folder, const std::filesystem::path& name,
                           const std::filesystem::path& input_path, identity_trust trust);

// The input file's own name in its folder, from which the part file is named: on Windows the long
// name behind a short (8.3) one.
std::filesystem::path real_file_name(const std::filesystem::path& input_path);

// Copies the input into a new file in `folder` (unnamed, or under a hidden name), puts it on stable
// storage and only then gives it the name `name`: linked in where the name is free, renamed over a
// file that took it meanwhile. Whatever fails, no temporary file is left, and the name holds either
// its previous content or the complete copy.
delivery_outcome deliver_copy(const std::filesystem::path& input_path, const folder_handle& folder,
                              const std::filesystem::path& name);

// Replaces `target` with `bytes` the same way.
std::error_code deliver_bytes(const std::filesystem::path& target, std::string_view bytes);

// Writes `bytes` over the existing file `target` in place, without creating it (on Linux, but for the
// file a symbolic link leads to): truncated, written, flushed to disk. For errmsg.log when it cannot
// be replaced, or the caller put a link, FIFO or device in its place.
std::error_code overwrite_in_place(const std::filesystem::path& target, std::string_view bytes);

// The platform's own description of an error, without a trailing line end.
std::string error_text(const std::error_code& ec);

}  // namespace prtconv
