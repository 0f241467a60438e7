// The input's path resolved one name at a time on Linux, as the kernel resolves it, with the spelling of each folder.
#include "conversion/input_walk_linux.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "conversion/folder_entries_linux.hpp"
#include "conversion/unique_fd_linux.hpp"

namespace prtconv {

namespace {

constexpr int most_links_followed = 40;

bool is_proc(int fd) {
    struct statfs about {};
    return ::fstatfs(fd, &about) == 0 && static_cast<long>(about.f_type) == PROC_SUPER_MAGIC;
}

std::vector<std::string> split_names(const std::string& path) {
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The one listed spelling of `name`: itself, else the single entry equal once folded.
std::optional<std::string> spelling_in(const std::vector<std::string>& listing, const std::string& name) {
    std::optional<std::string> held;
    const std::string folded = fold_name(name);
    for (const std::string& listed : listing) {
        if (listed == name) return listed;
        if (fold_name(listed) == folded) {
            if (held) return std::nullopt;
            held = listed;
        }
    }
    return held;
}

// Where a walk stands: an open folder and its path within its mount, spelled as the listings hold it.
struct position {
    unique_fd fd;
    struct stat self {};
    std::optional<std::string> spelled;
};

// Called for each name looked up in a folder; false stops the walk.
using step_visitor = std::function<bool(const position& folder, const std::string& name, const struct stat& entry)>;

struct resolved {
    position at;
    bool complete = false;    // every name resolved
    bool descriptor = false;  // ended on a /proc link to an open file
};

// Resolves `text` from the root or the working folder. Folders are spelled only where `spell` says so for their
// device, as spelling lists each one.
resolved resolve(const std::string& text, const std::function<bool(dev_t)>& spell, const step_visitor& visit) {
    resolved result;
    std::vector<std::string> pending = split_names(text);
    std::reverse(pending.begin(), pending.end());
    const bool absolute = !text.empty() && text[0] == '/';
    position& at = result.at;
    at.fd.reset(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.fd || ::fstat(at.fd.get(), &at.self) != 0) return result;
    if (absolute) {
        at.spelled = "";
    } else if (spell(at.self.st_dev)) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) at.spelled = spelled_folder(cwd);
    }
    int links_followed = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        struct stat entry {};
        if (::fstatat(at.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return result;
        if (visit && !visit(at, name, entry)) return result;
        if (S_ISLNK(entry.st_mode)) {
            if (++links_followed > most_links_followed) return result;
            // /proc's links lead to open files and folders, not to names: the kernel follows them.
            if (is_proc(at.fd.get())) {
                if (pending.empty()) {
                    result.descriptor = true;
                    return result;
                }
                at.fd.reset(::openat(at.fd.get(), name.c_str(), O_PATH | O_CLOEXEC));
                at.spelled.reset();
            } else {
                std::string link(PATH_MAX, '\0');
                const ssize_t size = ::readlinkat(at.fd.get(), name.c_str(), link.data(), link.size());
                if (size <= 0 || static_cast<std::size_t>(size) >= link.size()) return result;
                link.resize(static_cast<std::size_t>(size));
                std::vector<std::string> names = split_names(link);
                pending.insert(pending.end(), names.rbegin(), names.rend());
                if (link[0] == '/') {
                    at.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    at.spelled = "";
                }
            }
            if (!at.fd || ::fstat(at.fd.get(), &at.self) != 0) return result;
        } else if (pending.empty()) {
            result.complete = true;
            return result;
        } else {
            std::optional<std::string> spelled;
            if (name == "..") {
                // Above a mount's root lies another mount, whose spelling is not known here.
                if (at.spelled && !at.spelled->empty()) spelled = at.spelled->substr(0, at.spelled->rfind('/'));
            } else if (at.spelled && spell(at.self.st_dev)) {
                if (const auto listing = list_folder(at.fd.get()))
                    if (const auto held = spelling_in(*listing, name)) spelled = *at.spelled + "/" + *held;
            }
            at.fd.reset(::openat(at.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const dev_t before = at.self.st_dev;
            if (!at.fd || ::fstat(at.fd.get(), &at.self) != 0) return result;
            // A mount's root starts its own spelling.
            at.spelled =
                at.self.st_dev != before ? (name == ".." ? std::nullopt : std::optional<std::string>("")) : spelled;
        }
    }
    result.complete = true;
    return result;
}

}  // namespace

std::optional<std::string> held_spelling(stale_entry& stale, const std::string& name) {
    if (!stale.listing_read) {
        stale.listing_read = true;
        stale.listing = list_folder(stale.folder_fd);
    }
    if (!stale.listing) return std::nullopt;
    return spelling_in(*stale.listing, name);
}

std::optional<std::string> spelled_folder(const std::string& folder_text) {
    // A last "." makes the folder itself a step of the walk, entered and spelled like those before it.
    resolved found = resolve(
        folder_text + "/.", [](dev_t) { return true; }, nullptr);
    if (!found.complete || found.descriptor) return std::nullopt;
    return found.at.spelled;
}

walk_outcome walk_input(const std::string& input_text, stale_entry& stale, bool promised) {
    walk_outcome outcome;
    // Where identities may lie, two folders of one file system mounted once, that never shows another's files, are
    // one folder exactly when their spelled paths are one: a folder has one name.
    const bool names_decide = promised && !stale.promises.keeps_identities && !stale.promises.shows_others &&
                              stale.spelled && mounts_of_device(stale.folder.st_dev) == 1;
    const auto spell = [&](dev_t dev) { return names_decide && dev == stale.folder.st_dev; };
    volume_promises here;
    dev_t promised_for = stale.folder.st_dev;
    if (promised) here = stale.promises;
    const auto visit = [&](const position& folder, const std::string& name, const struct stat& entry) {
        walk_step step;
        const bool same_device = folder.self.st_dev == stale.folder.st_dev;
        // Read once a device: on FUSE that means reading the mount table.
        if (promised && folder.self.st_dev != promised_for) {
            promised_for = folder.self.st_dev;
            here = promises_of_fd(folder.fd.get());
        }
        const bool spelled_apart = spell(folder.self.st_dev) && folder.spelled && *folder.spelled != *stale.spelled;
        step.same_folder = same_file(folder.self, stale.folder) ||
                           (spell(folder.self.st_dev) && folder.spelled && *folder.spelled == *stale.spelled);
        step.other_folder =
            !step.same_folder && (same_device ? here.keeps_identities || spelled_apart
                                              : promised && !here.shows_others && !stale.promises.shows_others);
        step.same_identity_only_name = same_file(entry, stale.entry) && stale.entry.st_nlink <= 1;
        if (step.same_folder && name != "..") {
            step.names_equal = name == stale.name;
            const auto held = held_spelling(stale, name);
            const auto held_stale = held_spelling(stale, stale.name);
            step.held_names_known = held && held_stale;
            step.held_names_equal = step.held_names_known && *held == *held_stale;
        }
        outcome.match = combine(outcome.match, match_step(step));
        return outcome.match != entry_match::same;
    };
    const resolved walked = resolve(input_text, spell, visit);
    outcome.descriptor = walked.descriptor;
    // A walk cut short is no proof that the entry is not on the input's way.
    if (!walked.complete && !walked.descriptor && outcome.match != entry_match::same)
        outcome.match = entry_match::unknown;
    return outcome;
}

}  // namespace prtconv
