// The conversion's access to the disk, one room per step and platform: paths_, stale_entry_, delivery_,
// error_log_*.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "conversion/stale_entry.hpp"

namespace prtconv {

// Which side of a copy failed; the conversion logs a different message for each.
enum class fault { none, input, output };

struct delivery_outcome {
    fault where = fault::none;
    std::error_code cause;
};

// An open folder, closed with its owner: a descriptor on Linux, a handle on Windows. The job opens
// the output folder once; the stale part file's removal and the delivery both work relative to it,
// however long the wait between them and whatever happens to the folder's path meanwhile.
class folder_handle {
public:
    static constexpr std::intptr_t invalid = -1;

    folder_handle() = default;
    folder_handle(std::filesystem::path path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
    folder_handle(folder_handle&& other) noexcept
        : path_(std::move(other.path_)), native_(std::exchange(other.native_, invalid)) {}
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;
    folder_handle& operator=(folder_handle&&) = delete;
    ~folder_handle();

    // The path it was opened by, for the few queries that take a path (a folder's listing on Windows).
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::intptr_t native() const { return native_; }
    explicit operator bool() const { return native_ != invalid; }

private:
    std::filesystem::path path_;
    std::intptr_t native_ = invalid;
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

// Called once at the start of a run: the signals by which a run is ended from outside remove what
// it has named and not yet settled, and a file-size limit is a write failure (nothing on Windows).
void take_over_termination_signals();

// The job's disk operations, as a seam: the real ones (real_disk), or a test's own. The job reads
// nothing of the disk but through them and errmsg.log.
struct disk_operations {
    std::function<std::filesystem::file_status(const std::filesystem::path&, std::error_code&)> status;
    std::function<std::filesystem::file_status(const std::filesystem::path&, std::error_code&)> link_status;
    std::function<std::filesystem::path(const std::filesystem::path&)> real_file_name;
    std::function<bool(const std::filesystem::path&)> names_a_device;
    std::function<folder_handle(const std::filesystem::path&, std::error_code&)> open_folder;
    std::function<void(const folder_handle&)> sweep_leftovers;
    std::function<stale_outcome(const folder_handle&, const std::filesystem::path&, const std::filesystem::path&)>
        remove_stale;
    std::function<delivery_outcome(const std::filesystem::path&, const folder_handle&, const std::filesystem::path&)>
        deliver_copy;
};

// The platform's own operations; `trust` as remove_stale takes it.
disk_operations real_disk(identity_trust trust = identity_trust::as_reported);

// The platform's own description of an error, without a trailing line end.
std::string error_text(const std::error_code& ec);

}  // namespace prtconv
