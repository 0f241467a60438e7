// The real disk behind the job's seam: the platform's rooms, the open output folder held here.
#include <iostream>
#include <memory>
#include <vector>

#include "conversion/file_system.hpp"
#include "conversion/job_disk.hpp"
#include "conversion/leftovers.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

// Owns the folders it opened for the job, each named by its place in the list.
class platform_disk final : public job_disk {
public:
    explicit platform_disk(identity_trust trust) : trust_(trust) {}

    fs::file_status status(const fs::path& path, std::error_code& ec) override { return path_status(path, ec); }
    fs::file_status link_status(const fs::path& path, std::error_code& ec) override {
        return path_link_status(path, ec);
    }
    fs::path real_file_name(const fs::path& input_path) override { return prtconv::real_file_name(input_path); }
    bool names_a_device(const fs::path& path) override { return prtconv::names_a_device(path); }

    // The token's id is the folder's index in folders_, so the first folder opened gets 0 and the
    // second gets 1. Folders are never removed, so every token this disk issued stays valid for
    // the disk's lifetime. If the open fails, an empty token is returned and ec carries the
    // reason.
    folder_token open_folder(const fs::path& path, std::error_code& ec) override {
        folder_handle folder = prtconv::open_folder(path, ec);
        if (!folder) return {};
        folders_.push_back(std::move(folder));
        return {static_cast<int>(folders_.size()) - 1};
    }
    void sweep_leftovers(folder_token folder) override { prtconv::sweep_leftovers(held(folder)); }
    stale_outcome remove_stale(folder_token folder, const fs::path& name, const fs::path& input_path) override {
        return prtconv::remove_stale(held(folder), name, input_path, trust_);
    }
    delivery_outcome deliver_copy(const fs::path& input_path, folder_token folder, const fs::path& name) override {
        return prtconv::deliver_copy(input_path, held(folder), name);
    }

    std::error_code replace_file(const fs::path& target, std::string_view bytes) override {
        return deliver_bytes(target, bytes);
    }
    std::error_code overwrite_in_place(const fs::path& target, std::string_view bytes) override {
        return prtconv::overwrite_in_place(target, bytes);
    }
    // std::endl flushes after each line, so every message reaches standard error at once.
    void write_standard_error(std::string_view line) override { std::cerr << line << std::endl; }

private:
    // at() checks the index. A negative id becomes a huge size_t, and any id not issued here
    // throws std::out_of_range rather than reading past the vector.
    [[nodiscard]] const folder_handle& held(folder_token folder) const {
        return folders_.at(static_cast<std::size_t>(folder.id));
    }

    identity_trust trust_;
    // Keeps each opened folder's handle open until this disk is destroyed.
    std::vector<folder_handle> folders_;
};

}  // namespace

// The trust given here is passed on to every remove_stale call made through this disk.
std::unique_ptr<job_disk> real_disk(identity_trust trust) { return std::make_unique<platform_disk>(trust); }

}  // namespace prtconv
