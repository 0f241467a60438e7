// Windows side of the stale part file: observations for the decision, then one delete, or the test by moving aside.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "conversion/file_system.hpp"
#include "conversion/nt_files_windows.hpp"
#include "conversion/stale_entry.hpp"

namespace prtconv {

namespace fs = std::filesystem;

namespace {

constexpr ULONG remote_device = 0x10;  // FILE_REMOTE_DEVICE, which only the driver headers declare
constexpr std::size_t longest_name = 255;
// Windows follows at most 63 links in one path.
constexpr int most_links = 63;

// The name of the file system that holds an open file, asked with the volume's serial number, as Wine
// names a file system even where no volume answers for it.
std::optional<std::wstring> file_system_name(HANDLE file) {
    wchar_t name[MAX_PATH + 1] = L"";
    DWORD serial = 0;
    if (!::GetVolumeInformationByHandleW(file, nullptr, 0, &serial, nullptr, nullptr, name, MAX_PATH + 1))
        return std::nullopt;
    return name;
}

// Only NTFS and ReFS on a local volume give each file one volume serial number and file id for its
// whole life and no other file the same; FAT and exFAT number files by where their entries lie, and a
// share reports what its server chooses.
bool keeps_identities(HANDLE file) {
    const std::optional<std::wstring> name = file_system_name(file);
    if (!name) return false;
    FILE_FS_DEVICE_INFORMATION device{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(::NtQueryVolumeInformationFile(file, &io, &device, sizeof device, FileFsDeviceInformation)) ||
        device.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM || (device.Characteristics & remote_device) != 0)
        return false;
    return *name == L"NTFS" || *name == L"ReFS";
}

// A file's identity (volume serial number and 128-bit file id where the file system has one, else
// the 64-bit index) and its number of names; nothing where the file system reports no id (some
// network shares), which then proves nothing.
struct file_identity {
    FILE_ID_INFO id{};
    DWORD links = 0;
};

std::optional<file_identity> identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (file == nullptr || !::GetFileInformationByHandle(file, &info)) return std::nullopt;
    file_identity identity;
    identity.links = info.nNumberOfLinks;
    if (!::GetFileInformationByHandleEx(file, FileIdInfo, &identity.id, sizeof identity.id)) {
        identity.id.VolumeSerialNumber = info.dwVolumeSerialNumber;
        const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
        std::memcpy(identity.id.FileId.Identifier, &index, sizeof index);
    }
    static const FILE_ID_128 none{};
    if (std::memcmp(&identity.id.FileId, &none, sizeof none) == 0) return std::nullopt;
    return identity;
}

bool same_identity(const std::optional<file_identity>& a, const std::optional<file_identity>& b) {
    return a && b && a->id.VolumeSerialNumber == b->id.VolumeSerialNumber &&
           std::memcmp(&a->id.FileId, &b->id.FileId, sizeof a->id.FileId) == 0;
}

// Wine's descriptor paths (Z:\dev\stdin, Z:\proc\self\fd\0) lead to descriptors of its server on no drive,
// whose names nothing can tell.
bool tells_nothing(HANDLE file) { return !identity_of(file) && !file_system_name(file); }

// A path opened for its attributes only, which no sharing refuses; links followed or not.
unique_handle open_attributes(const std::wstring& path, bool follow_links) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return own(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
}

unique_handle open_input(const fs::path& input_path) { return open_attributes(input_path.native(), true); }

// The part file's entry as found before anything is touched, and how its folder spells it.
struct stale_entry {
    std::wstring folder_path;
    std::wstring name;
    // The folder's own spelling of the entry (letter case, the long name); empty where it cannot be listed.
    std::wstring held;
    // The part file's folder, owned by the job's folder_handle.
    HANDLE folder = nullptr;
    std::optional<file_identity> folder_id;
    // Held without delete sharing while it is tested, so that no other run moves or removes it meanwhile.
    unique_handle entry;
    // Whether no other program holds the entry (for reading, writing or deletion) besides this run.
    bool alone = false;
    std::optional<file_identity> entry_id;
    bool trusted = false;
};

const std::wstring& spelling(const stale_entry& stale) { return stale.held.empty() ? stale.name : stale.held; }

// Where the names of a verbatim path begin: after the drive, the share or the volume.
std::size_t root_length(const std::wstring& path) {
    if (path.compare(0, 4, LR"(\\?\)") != 0 && path.compare(0, 4, LR"(\??\)") != 0 &&
        path.compare(0, 4, LR"(\\.\)") != 0)
        return 0;
    std::size_t at = 4;
    // "UNC", server and share; or the drive or volume alone.
    for (int names = path.compare(4, 4, LR"(UNC\)") == 0 ? 3 : 1; names > 0 && at < path.size(); --names) {
        const auto next = path.find_first_of(L"\\/", at);
        at = next == std::wstring::npos ? path.size() : next + 1;
    }
    return at;
}

// A relative link's text read from its folder as the system reads it: "." and ".." by their text,
// a leading separator from the volume's root.
std::wstring joined(const std::wstring& folder, const std::wstring& relative) {
    const std::size_t root = root_length(folder);
    std::vector<std::wstring> names;
    const auto add = [&names](const std::wstring& text, std::size_t from) {
        while (from <= text.size()) {
            std::size_t end = text.find_first_of(L"\\/", from);
            if (end == std::wstring::npos) end = text.size();
            const std::wstring name = text.substr(from, end - from);
            if (name == L"..") {
                if (!names.empty()) names.pop_back();
            } else if (!name.empty() && name != L".") {
                names.push_back(name);
            }
            from = end + 1;
        }
    };
    if (relative.empty() || !is_separator(relative.front())) add(folder, root);
    add(relative, 0);
    std::wstring path = folder.substr(0, root);
    if (!path.empty() && !is_separator(path.back())) path += L'\\';
    for (const std::wstring& name : names) path += name + L'\\';
    if (path.size() > root) path.pop_back();
    return path;
}

std::uint32_t read_u32(const std::vector<std::uint8_t>& data, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
}

std::uint16_t read_u16(const std::vector<std::uint8_t>& data, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
}

// What a symbolic link or junction, opened as itself in `folder`, leads to, as a verbatim path;
// empty for any other kind of link, which cannot be followed here.
std::wstring link_target(HANDLE link, const std::wstring& folder) {
    std::vector<std::uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                           &size, nullptr) ||
        size < 20)
        return {};
    // REPARSE_DATA_BUFFER: tag, lengths, then the substitute name's offset and length in the path
    // buffer, which a symbolic link's flags precede.
    const std::uint32_t tag = read_u32(data, 0);
    const bool symbolic = tag == IO_REPARSE_TAG_SYMLINK;
    if (!symbolic && tag != IO_REPARSE_TAG_MOUNT_POINT) return {};
    const std::size_t names_at = symbolic ? 20 : 16;
    const std::size_t offset = read_u16(data, 8);
    const std::size_t length = read_u16(data, 10);
    if (names_at + offset + length > size) return {};
    std::wstring target(length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), data.data() + names_at + offset, target.size() * sizeof(wchar_t));
    if (symbolic && (read_u32(data, 16) & SYMLINK_FLAG_RELATIVE) != 0) return joined(folder, target);
    if (target.compare(0, 4, LR"(\??\)") != 0) return {};
    return LR"(\\?\)" + target.substr(4);
}

struct walk {
    const stale_entry& stale;
    bool trusted = false;
    int links_left = most_links;
};

entry_match walk_path(walk& way, std::wstring path);

// One lookup of the system's walk, `name` in `folder` (together `path`), as match_step sees it; a link's
// own text is a way to the input too.
entry_match step_at(walk& way, const std::wstring& folder, const std::wstring& name, const std::wstring& path) {
    const stale_entry& stale = way.stale;
    const unique_handle at_folder = open_attributes(folder, true);
    const unique_handle at_entry = open_attributes(path, false);
    if (!at_folder || !at_entry) return entry_match::unknown;
    const std::optional<file_identity> folder_id = identity_of(at_folder.get());
    walk_step step;
    step.same_folder = same_identity(folder_id, stale.folder_id);
    step.other_folder = way.trusted && folder_id && keeps_identities(at_folder.get());
    step.same_identity_only_name =
        same_identity(identity_of(at_entry.get()), stale.entry_id) && stale.entry_id->links <= 1;
    if (step.same_folder) {
        step.names_equal = name == stale.name;
        const std::wstring held = held_name(path);
        step.held_names_known = !held.empty() && !stale.held.empty();
        step.held_names_equal = step.held_names_known && held == stale.held;
    }
    const entry_match match = match_step(step);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(at_entry.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return combine(match, entry_match::unknown);
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || IsReparseTagNameSurrogate(tag.ReparseTag) == 0 ||
        match == entry_match::same)
        return match;
    const std::wstring target = way.links_left-- > 0 ? link_target(at_entry.get(), folder) : std::wstring();
    return combine(match, target.empty() ? entry_match::unknown : walk_path(way, target));
}

// Every lookup of a verbatim path, from its last name up to its root, and those of the links on its way.
entry_match walk_path(walk& way, std::wstring path) {
    const std::size_t root = root_length(path);
    if (root == 0) return entry_match::unknown;
    entry_match match = entry_match::other;
    while (path.size() > root && match != entry_match::same) {
        const auto at = path.find_last_of(L"\\/");
        const std::wstring name = path.substr(at + 1);
        std::wstring folder = at < root ? path.substr(0, root) : path.substr(0, at);
        if (!name.empty()) match = combine(match, step_at(way, folder, name, path));
        path = std::move(folder);
    }
    return match;
}

// The hidden name keeps the entry's own where it fits, so that it stays recoverable by hand should
// this run be ended while the entry is aside.
std::wstring aside_name(const stale_entry& stale) {
    std::wstring aside = hidden_name(L"-" + spelling(stale) + L".aside");
    return aside.size() <= longest_name ? aside : hidden_name(L".aside");
}

NTSTATUS move_aside(const stale_entry& stale) {
    return while_name_taken([&stale] {
        return name_in_folder(stale.entry.get(), stale.folder, aside_name(stale), false, FileRenameInformation);
    });
}

// Only where nothing took the name meanwhile, and under the spelling the folder held.
NTSTATUS give_back(const stale_entry& stale) {
    return name_in_folder(stale.entry.get(), stale.folder, spelling(stale), false, FileRenameInformation);
}

// One delete on the entry's own handle, which removes the name at once where the file system can, else
// with this run's handle where it holds the entry alone; only a name that another program keeps
// beyond the mark is moved out of the part file's way, already marked, so that no end of this run
// leaves it behind.
stale_result remove_entry(const stale_entry& stale) {
    if (!mark_for_deletion(stale.entry.get())) return stale_result::failed;
    if (stale.alone) return stale_result::removed;
    HANDLE found = nullptr;
    const NTSTATUS lookup =
        open_in_folder(stale.folder, stale.name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, found);
    if (NT_SUCCESS(lookup)) ::CloseHandle(found);
    if (!NT_SUCCESS(lookup) && means_absent(::RtlNtStatusToDosError(lookup))) return stale_result::removed;
    if (NT_SUCCESS(move_aside(stale))) return stale_result::removed;
    // The name stays taken: the entry stays as it was, and the run fails.
    FILE_DISPOSITION_INFO keep{FALSE};
    ::SetFileInformationByHandle(stale.entry.get(), FileDispositionInfo, &keep, sizeof keep);
    return stale_result::failed;
}

// What the input is once the entry is aside: `before` is the input's identity before the move.
input_after_move input_now(const fs::path& input_path, const stale_entry& stale,
                           const std::optional<file_identity>& before) {
    const unique_handle input = open_input(input_path);
    if (!input) return means_absent(::GetLastError()) ? input_after_move::gone : input_after_move::unknown;
    const std::optional<file_identity> after = identity_of(input.get());
    // A path whose file tells no identity where the entry does (Wine's descriptor paths) proves nothing.
    if (stale.entry_id && !after) return input_after_move::unknown;
    if (same_identity(after, stale.entry_id) && stale.entry_id->links <= 1) return input_after_move::opens_as_entry;
    // A path that reached the entry before and another file now had the entry on its way.
    if (same_identity(before, stale.entry_id) && !same_identity(after, stale.entry_id)) return input_after_move::gone;
    return input_after_move::opens;
}

// Moves the entry aside, opens the input by its path, and removes the entry or gives it back.
stale_result test_by_moving(const stale_entry& stale, const fs::path& input_path,
                            const std::optional<file_identity>& input_before) {
    if (!NT_SUCCESS(move_aside(stale))) return stale_result::failed;
    // Until the name is given back or the entry is marked, only TerminateProcess can leave it aside.
    switch (decide_aside(input_now(input_path, stale, input_before))) {
        case aside_step::remove:
            if (mark_for_deletion(stale.entry.get())) return stale_result::removed;
            break;
        case aside_step::give_back_as_input:
            // A name taken meanwhile is never replaced: the entry stays aside, and the run fails.
            return NT_SUCCESS(give_back(stale)) ? stale_result::is_input : stale_result::failed;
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
NTSTATUS open_entry(stale_entry& stale, bool try_alone) {
    HANDLE opened = nullptr;
    const auto open = [&](ULONG share) {
        return open_in_folder(stale.folder, stale.name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                              FILE_OPEN_REPARSE_POINT, opened, share);
    };
    NTSTATUS status = try_alone ? open(0) : sharing_violation;
    stale.alone = NT_SUCCESS(status);
    if (status == sharing_violation)
        status = retry_while_held([&] { return open(FILE_SHARE_READ | FILE_SHARE_WRITE); });
    if (NT_SUCCESS(status)) stale.entry.reset(opened);
    return status;
}

stale_result decide_and_act(stale_entry& stale, const fs::path& input_path, identity_trust trust) {
    // The checks below read the folder's attributes; a folder opened without them is not decided on.
    FILE_ATTRIBUTE_TAG_INFO folder_tag{};
    if (!::GetFileInformationByHandleEx(stale.folder, FileAttributeTagInfo, &folder_tag, sizeof folder_tag))
        return stale_result::failed;
    stale.folder_id = identity_of(stale.folder);
    const bool may_trust = trust == identity_trust::as_reported;
    const NTSTATUS opened = open_entry(stale, may_trust && keeps_identities(stale.folder));
    if (!NT_SUCCESS(opened) && means_absent(::RtlNtStatusToDosError(opened))) {
        // Gone already; but where the input is gone with it, another run holds this very entry aside.
        return open_input(input_path) ? stale_result::removed : stale_result::is_input;
    }
    if (!NT_SUCCESS(opened)) {
        // Held without delete sharing: nothing can be removed, but a path that names the entry is the input.
        walk way{stale};
        return walk_path(way, long_path(input_path.native())) == entry_match::same ? stale_result::is_input
                                                                                   : stale_result::failed;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(stale.entry.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return stale_result::failed;
    // A folder that took the name meanwhile is the caller's, never removed.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return stale_result::failed;
    stale.entry_id = identity_of(stale.entry.get());
    stale.trusted = may_trust && stale.entry_id && keeps_identities(stale.entry.get());

    const unique_handle input = open_input(input_path);
    if (!input) return stale_result::failed;
    const std::optional<file_identity> input_id = identity_of(input.get());
    stale_facts facts;
    facts.both_keep_identities = stale.trusted && input_id && keeps_identities(input.get());
    facts.same_identity = same_identity(input_id, stale.entry_id);
    facts.links = stale.entry_id ? static_cast<unsigned>(stale.entry_id->links) : 0;
    facts.input_is_descriptor = tells_nothing(input.get());
    walk way{stale};
    way.trusted = stale.trusted;
    facts.input_entry = walk_path(way, long_path(input_path.native()));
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
    stale.name = name.native();
    stale.folder = handle_of(folder.native());
    // Another job's file, reached by its short name: it is not this input's part file.
    if (is_alias(stale.folder_path, stale.name, &stale.held)) return {stale_result::failed, {}};
    return {decide_and_act(stale, input_path, trust), {}};
}

}  // namespace prtconv
