// Windows side of the stale part file: observations for the decision, then one delete, or the test by moving aside.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <optional>
#include <string>

#include "conversion/file_system.hpp"
#include "conversion/identities_windows.hpp"
#include "conversion/input_walk_windows.hpp"
#include "conversion/nt_files_windows.hpp"
#include "conversion/stale_entry.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t longest_name = 255;

unique_handle open_input(const fs::path& input_path) { return open_attributes(input_path.native(), true); }

// The part file's entry as found before anything is touched, and how its folder spells it.
struct stale_entry {
    std::wstring folder_path;
    // Its name, spelling and identities, as the walk of the input's path compares them.
    entry_seen seen;
    // The part file's folder, owned by the job's folder_handle.
    HANDLE folder = nullptr;
    // Held without delete sharing while it is tested, so that no other run moves or removes it meanwhile,
    // and no sweep takes it for a dead run's while it is aside.
    unique_handle entry;
    // Whether no other program holds the entry (for reading, writing or deletion) besides this run.
    bool alone = false;
    bool trusted = false;
};

const std::wstring& spelling(const stale_entry& stale) {
    return stale.seen.held.empty() ? stale.seen.name : stale.seen.held;
}

// The hidden name keeps the entry's own where it fits, so that it stays recoverable by hand should
// this run be ended while the entry is aside.
std::wstring aside_name(const stale_entry& stale) {
    std::wstring aside = hidden_name(L"-" + spelling(stale) + L".aside");
    return aside.size() <= longest_name ? aside : hidden_name(L".aside");
}

std::error_code move_aside(const stale_entry& stale) {
    return while_name_taken([&stale] {
        return name_in_folder(stale.entry.get(), stale.folder, aside_name(stale), false, FileRenameInformation);
    });
}

// Only where nothing took the name meanwhile, and under the spelling the folder held.
std::error_code give_back(const stale_entry& stale) {
    return name_in_folder(stale.entry.get(), stale.folder, spelling(stale), false, FileRenameInformation);
}

// One delete on the entry's own handle, which removes the name at once where the file system can, else
// with this run's handle where it holds the entry alone; only a name that another program keeps
// beyond the mark is moved out of the part file's way, already marked, so that no end of this run
// leaves it behind.
stale_result remove_entry(const stale_entry& stale) {
    if (mark_for_deletion(stale.entry.get())) return stale_result::failed;
    if (stale.alone) return stale_result::removed;
    unique_handle found;
    if (means_absent(open_in_folder(stale.folder, stale.seen.name, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                    FILE_OPEN_REPARSE_POINT, found)))
        return stale_result::removed;
    if (!move_aside(stale)) return stale_result::removed;
    // The name stays taken: the entry stays as it was, and the run fails.
    FILE_DISPOSITION_INFO keep{FALSE};
    ::SetFileInformationByHandle(stale.entry.get(), FileDispositionInfo, &keep, sizeof keep);
    return stale_result::failed;
}

// What the input is once the entry is aside: `before` is the input's identity before the move.
input_after_move input_now(const fs::path& input_path, const stale_entry& stale,
                           const std::optional<file_identity>& before) {
    const unique_handle input = open_input(input_path);
    if (!input) return means_absent(last_error()) ? input_after_move::gone : input_after_move::unknown;
    const std::optional<file_identity> after = identity_of(input.get());
    const std::optional<file_identity>& entry_id = stale.seen.entry_id;
    // A path whose file tells no identity where the entry does (Wine's descriptor paths) proves nothing.
    if (entry_id && !after) return input_after_move::unknown;
    if (same_identity(after, entry_id) && entry_id->links <= 1) return input_after_move::opens_as_entry;
    // A path that reached the entry before and another file now had the entry on its way.
    if (same_identity(before, entry_id) && !same_identity(after, entry_id)) return input_after_move::gone;
    return input_after_move::opens;
}

// Moves the entry aside, opens the input by its path, and removes the entry or gives it back.
stale_result test_by_moving(const stale_entry& stale, const fs::path& input_path,
                            const std::optional<file_identity>& input_before) {
    if (move_aside(stale)) return stale_result::failed;
    // Until the name is given back or the entry is marked, only TerminateProcess can leave it aside.
    switch (decide_aside(input_now(input_path, stale, input_before))) {
        case aside_step::remove:
            if (!mark_for_deletion(stale.entry.get())) return stale_result::removed;
            break;
        case aside_step::give_back_as_input:
            // A name taken meanwhile is never replaced: the entry stays aside, and the run fails.
            return give_back(stale) ? stale_result::failed : stale_result::is_input;
        case aside_step::give_back_and_fail:
            break;
    }
    // The run fails either way; where the name was taken meanwhile, the entry stays aside.
    give_back(stale);
    return stale_result::failed;
}

// Console events (Ctrl+C, Ctrl+Break, a closed console, logoff, shutdown) wait while the entry is
// aside, as blocked signals do on Linux, and then take their usual course.
SRWLOCK aside_window = SRWLOCK_INIT;

BOOL WINAPI wait_for_the_entry(DWORD /*event*/) {
    ::AcquireSRWLockShared(&aside_window);
    ::ReleaseSRWLockShared(&aside_window);
    return FALSE;
}

template <typename Step>
stale_result with_console_events_held(const Step& step) {
    ::AcquireSRWLockExclusive(&aside_window);
    const bool added = ::SetConsoleCtrlHandler(wait_for_the_entry, TRUE) != 0;
    const stale_result result = step();
    ::ReleaseSRWLockExclusive(&aside_window);
    if (added) ::SetConsoleCtrlHandler(wait_for_the_entry, FALSE);
    return result;
}

// The entry as itself (a link is removed, never the file it leads to), alone where nobody else holds it
// so that closing it deletes it, else shared for reading and writing only, waiting for another run.
std::error_code open_entry(stale_entry& stale, bool try_alone) {
    const auto open = [&](ULONG share) {
        return open_in_folder(stale.folder, stale.seen.name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                              FILE_OPEN_REPARSE_POINT, stale.entry, share);
    };
    const std::error_code sharing_violation = system_error(ERROR_SHARING_VIOLATION);
    std::error_code ec = try_alone ? open(0) : sharing_violation;
    stale.alone = !ec;
    if (ec == sharing_violation) ec = retry_while_held([&] { return open(FILE_SHARE_READ | FILE_SHARE_WRITE); });
    return ec;
}

stale_result decide_and_act(stale_entry& stale, const fs::path& input_path, identity_trust trust) {
    // The checks below read the folder's attributes; a folder opened without them is not decided on.
    FILE_ATTRIBUTE_TAG_INFO folder_tag{};
    if (!::GetFileInformationByHandleEx(stale.folder, FileAttributeTagInfo, &folder_tag, sizeof folder_tag))
        return stale_result::failed;
    stale.seen.folder_id = identity_of(stale.folder);
    const bool may_trust = trust == identity_trust::as_reported;
    const std::error_code opened = open_entry(stale, may_trust && keeps_identities(stale.folder));
    if (means_absent(opened)) {
        // Gone already; but where the input is gone with it, another run holds this very entry aside.
        return open_input(input_path) ? stale_result::removed : stale_result::is_input;
    }
    if (opened) {
        // Held without delete sharing: nothing can be removed, but a path that names the entry is the input.
        return walk_to(stale.seen, long_path(input_path.native()), false) == entry_match::same ? stale_result::is_input
                                                                                               : stale_result::failed;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(stale.entry.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return stale_result::failed;
    // A folder that took the name meanwhile is the caller's, never removed.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return stale_result::failed;
    stale.seen.entry_id = identity_of(stale.entry.get());
    stale.trusted = may_trust && stale.seen.entry_id && keeps_identities(stale.entry.get());

    const unique_handle input = open_input(input_path);
    if (!input) return stale_result::failed;
    const std::optional<file_identity> input_id = identity_of(input.get());
    stale_facts facts;
    facts.both_keep_identities = stale.trusted && input_id && keeps_identities(input.get());
    // One volume where both serial numbers say so; a file lives on one volume, and only that volume shows it.
    facts.same_device = !input_id || !stale.seen.entry_id ||
                        input_id->id.VolumeSerialNumber == stale.seen.entry_id->id.VolumeSerialNumber;
    facts.either_shows_others = false;
    facts.same_identity = same_identity(input_id, stale.seen.entry_id);
    facts.links = stale.seen.entry_id ? static_cast<unsigned>(stale.seen.entry_id->links) : 0;
    // Every local volume's file system refuses a rename onto a taken name when told not to replace, and an SMB
    // server is told the same; one that cannot keep it refuses the move itself.
    facts.can_give_back = true;
    facts.input_is_descriptor = tells_nothing(input.get());
    facts.input_entry = walk_to(stale.seen, long_path(input_path.native()), stale.trusted);
    switch (decide_stale(facts)) {
        case stale_step::remove:
            return remove_entry(stale);
        case stale_step::refuse_as_input:
            return stale_result::is_input;
        case stale_step::leave_untouched:
            return stale_result::failed;
        case stale_step::test_by_moving:
            break;
    }
    return with_console_events_held([&] { return test_by_moving(stale, input_path, input_id); });
}

}  // namespace

stale_outcome remove_stale(const folder_handle& folder, const fs::path& name, const fs::path& input_path,
                           identity_trust trust) {
    stale_entry stale;
    stale.folder_path = folder.path().native();
    stale.seen.name = name.native();
    stale.folder = handle_of(folder.native());
    // Another job's file, reached by its short name: it is not this input's part file.
    if (is_alias(stale.folder_path, stale.seen.name, &stale.seen.held)) return {stale_result::failed, {}};
    return {decide_and_act(stale, input_path, trust), {}};
}

}  // namespace prtconv
