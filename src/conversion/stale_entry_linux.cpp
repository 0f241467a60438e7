// Linux side of the stale part file: observations for the decision, then one unlink, or the test by moving aside.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "conversion/file_system.hpp"
#include "conversion/folder_entries_linux.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/hidden_name_linux.hpp"
#include "conversion/input_walk_linux.hpp"
#include "conversion/last_error_linux.hpp"
#include "conversion/leftovers_linux.hpp"
#include "conversion/signals_linux.hpp"
#include "conversion/stale_entry.hpp"
#include "conversion/unique_fd_linux.hpp"
#include "conversion/volumes_linux.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

// What a view of a file passes through from the file itself (an overlay's getattr): its kind, size and times. A
// rename sets the moved entry's change time, so another file matching it all is beyond coincidence.
bool same_looks(const struct stat& a, const struct stat& b) {
    return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool means_gone(int error) { return error == ENOENT || error == ENOTDIR || error == ESTALE; }

// Whether the input still opens by its path, and what it then is. A cached lookup (FUSE keeps names and attributes
// for a while, an overlay its layers' entries) can still find a name that is gone, so a regular file, or one whose
// kind cannot be read, is also opened, which the file system answers itself; without blocking, as the input may be
// anything.
input_after_move input_now(const std::string& input_text, struct stat& found) {
    unique_fd path_fd(::open(input_text.c_str(), O_PATH | O_CLOEXEC));
    if (!path_fd) return means_gone(errno) ? input_after_move::gone : input_after_move::unknown;
    const bool known = ::fstat(path_fd.get(), &found) == 0;
    const int error = errno;
    path_fd.reset();
    if (!known && means_gone(error)) return input_after_move::gone;
    if (known && !S_ISREG(found.st_mode)) return input_after_move::opens;
    const unique_fd fd(::open(input_text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) return ::fstat(fd.get(), &found) == 0 ? input_after_move::opens : input_after_move::unknown;
    if (means_gone(errno)) return input_after_move::gone;
    // An input this process may not read still has a name; its copy will fail on its own.
    return known ? input_after_move::opens : input_after_move::unknown;
}

// Whether a name moved aside in this folder can be given back without replacing: tried on a probe file of this
// run's, since FUSE servers (exFAT, FAT) may know neither a rename that does not replace nor a second name.
bool can_give_back(const stale_entry& stale) {
    if (stale.promises.renames_without_replacing) return true;
    for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
        const std::string probe = new_hidden_name(attempt, ".tmp");
        const std::string moved = new_hidden_name(attempt, ".tmp");
        unique_fd fd(::openat(stale.folder_fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return false;
        }
        fd.reset();
        const std::error_code renamed = rename_without_replacing(stale.folder_fd, probe, moved);
        bool works = !renamed;
        if (!works && knows_no_such_rename(renamed) &&
            ::linkat(stale.folder_fd, probe.c_str(), stale.folder_fd, moved.c_str(), 0) == 0) {
            works = true;
            ::unlinkat(stale.folder_fd, probe.c_str(), 0);
        }
        ::unlinkat(stale.folder_fd, (works ? moved : probe).c_str(), 0);
        return works;
    }
    return false;
}

// The hidden name keeps the entry's own, as the folder spells it, where it fits, so that it stays recoverable by
// hand or by a later run should this one die with the entry aside.
std::string aside_name(int attempt, const std::string& held) {
    std::string aside = new_hidden_name(attempt, "-" + held + ".aside");
    return aside.size() <= NAME_MAX ? aside : new_hidden_name(attempt, ".aside");
}

// Moves the entry to a fresh hidden name: one the rename will not replace, or without that promise, one that is
// free a moment before.
std::error_code move_aside(const stale_entry& stale, const std::string& held, std::string& aside) {
    std::error_code error = std::make_error_code(std::errc::file_exists);
    for (int attempt = 0; attempt < hidden_name_attempts && error == std::errc::file_exists; ++attempt) {
        aside = aside_name(attempt, held);
        error = rename_without_replacing(stale.folder_fd, stale.name, aside);
        struct stat taken {};
        if (knows_no_such_rename(error))
            error = ::fstatat(stale.folder_fd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0
                        ? std::make_error_code(std::errc::file_exists)
                    : ::renameat(stale.folder_fd, stale.name.c_str(), stale.folder_fd, aside.c_str()) == 0
                        ? std::error_code()
                        : last_error();
    }
    return error;
}

// Gone already; but where the input is gone with it, another run holds this very entry aside.
stale_outcome entry_gone(const std::string& input_text) {
    struct stat input {};
    if (input_now(input_text, input) == input_after_move::gone) return {stale_result::is_input, {}};
    return {stale_result::removed, {}};
}

// Moves the entry aside, opens the input by its path, and removes the entry or gives it back.
stale_outcome test_by_moving(stale_entry& stale, const std::string& input_text) {
    const std::string held = held_spelling(stale, stale.name).value_or(stale.name);
    // The next sweep must find the entry should this run die with it aside.
    const announcement announced(stale.folder_fd, stale.promises);
    if (!announced) return {stale_result::failed, last_error()};
    // A run that dies while the entry is aside leaves it unlocked: a later run can tell a dead run's entry from a
    // live one's. A link carries no lock; the run's process id tells instead.
    unique_fd lock;
    if (S_ISREG(stale.entry.st_mode)) {
        lock = open_to_lock(stale.folder_fd, stale.name.c_str());
        struct stat locked {};
        if (lock && (::fstat(lock.get(), &locked) != 0 || !same_file(locked, stale.entry) ||
                     ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0))
            lock.reset();
    }
    std::string aside;
    const std::error_code moved_aside = move_aside(stale, held, aside);
    if (moved_aside == std::errc::no_such_file_or_directory) return entry_gone(input_text);
    if (moved_aside) return {stale_result::failed, moved_aside};
    struct stat input {};
    input_after_move now = input_now(input_text, input);
    // A descriptor link (/dev/stdin) still opens the moved entry's file when that is its only name, and a view
    // that kept its own entry still shows the moved file: either way the input is the entry.
    struct stat moved {};
    if (now == input_after_move::opens && ::fstatat(stale.folder_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(moved.st_mode) && ((moved.st_nlink <= 1 && same_file(moved, input)) || same_looks(moved, input)))
        now = input_after_move::opens_as_entry;
    switch (decide_aside(now)) {
        case aside_step::remove: {
            if (::unlinkat(stale.folder_fd, aside.c_str(), 0) == 0) return {stale_result::removed, {}};
            const std::error_code removal = last_error();
            give_name_back(stale.folder_fd, aside, held);
            return {stale_result::failed, removal};
        }
        case aside_step::give_back_as_input: {
            // A name taken meanwhile is never replaced: the entry stays aside for the next run, and this one fails.
            const std::error_code given = give_name_back(stale.folder_fd, aside, held);
            return {given ? stale_result::failed : stale_result::is_input, given};
        }
        case aside_step::give_back_and_fail:
            return {stale_result::failed, give_name_back(stale.folder_fd, aside, held)};
    }
    return {stale_result::failed, {}};
}

stale_outcome decide_and_act(stale_entry& stale, const fs::path& output_path, const std::string& input_text,
                             bool promised) {
    if (::fstat(stale.folder_fd, &stale.folder) != 0) return {stale_result::failed, last_error()};
    if (::fstatat(stale.folder_fd, stale.name.c_str(), &stale.entry, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? entry_gone(input_text) : stale_outcome{stale_result::failed, last_error()};
    stale.promises = promises_of_fd(stale.folder_fd);
    // Where no identity is believed, the folder still renames and announces as it does.
    if (!promised) {
        volume_promises none;
        none.renames_without_replacing = stale.promises.renames_without_replacing;
        none.announces_leftovers = stale.promises.announces_leftovers;
        stale.promises = none;
    }
    const unique_fd input_fd(::open(input_text.c_str(), O_PATH | O_CLOEXEC));
    struct stat input {};
    if (!input_fd || ::fstat(input_fd.get(), &input) != 0) return {stale_result::failed, last_error()};
    const volume_promises input_promises = promised ? promises_of_fd(input_fd.get()) : volume_promises{};
    stale_facts facts;
    facts.both_keep_identities = stale.promises.keeps_identities && input_promises.keeps_identities &&
                                 stale.entry.st_ino != 0 && input.st_ino != 0;
    facts.same_device = input.st_dev == stale.entry.st_dev;
    facts.either_shows_others = stale.promises.shows_others || input_promises.shows_others;
    const auto own_looks = [](const volume_promises& side) { return !side.shows_others || side.shows_own_looks; };
    facts.told_apart_by_looks =
        own_looks(stale.promises) && own_looks(input_promises) && !same_looks(input, stale.entry);
    facts.same_identity = same_file(input, stale.entry);
    facts.links = static_cast<unsigned>(stale.entry.st_nlink);
    // Where names may decide, the folder's own path is spelled as the listings hold it.
    if (promised && !stale.promises.keeps_identities && !stale.promises.shows_others)
        stale.spelled = spelled_folder(output_path.empty() ? std::string(".") : output_path.string());
    const walk_outcome walked = walk_input(input_text, stale, promised);
    facts.input_is_descriptor = walked.descriptor;
    facts.input_entry = walked.match;
    facts.can_give_back = true;
    stale_step step = decide_stale(facts);
    if (step == stale_step::test_by_moving && !with_signals_held([&] { return can_give_back(stale); })) {
        facts.can_give_back = false;
        step = decide_stale(facts);
    }
    switch (step) {
        case stale_step::remove:
            if (::unlinkat(stale.folder_fd, stale.name.c_str(), 0) == 0 || errno == ENOENT)
                return {stale_result::removed, {}};
            return {stale_result::failed, last_error()};
        case stale_step::refuse_as_input:
            return {stale_result::is_input, {}};
        case stale_step::leave_untouched:
            return {stale_result::failed, std::make_error_code(std::errc::operation_not_supported)};
        case stale_step::test_by_moving:
            break;
    }
    // No signal that can be held leaves the entry aside.
    return with_signals_held([&] { return test_by_moving(stale, input_text); });
}

}  // namespace

stale_outcome remove_stale(const folder_handle& folder, const fs::path& name, const fs::path& input_path,
                           identity_trust trust) {
    stale_entry stale;
    stale.name = name;
    stale.folder_fd = static_cast<int>(folder.native());
    return decide_and_act(stale, folder.path(), input_path, trust == identity_trust::as_reported);
}

}  // namespace prtconv
