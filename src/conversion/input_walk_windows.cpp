// Windows walk of an input's path: each name looked up in its folder, links followed by their text, against the entry.
#include "conversion/input_walk_windows.hpp"

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "conversion/nt_files_windows.hpp"

namespace prtconv {

namespace {

// Windows follows at most 63 links in one path.
constexpr int most_links = 63;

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
    const entry_seen& stale;
    bool trusted = false;
    int links_left = most_links;
};

entry_match walk_path(walk& way, std::wstring path);

// One lookup of the system's walk, `name` in `folder` (together `path`), as match_step sees it; a link's
// own text is a way to the input too.
entry_match step_at(walk& way, const std::wstring& folder, const std::wstring& name, const std::wstring& path) {
    const entry_seen& stale = way.stale;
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

}  // namespace

entry_match walk_to(const entry_seen& entry, const std::wstring& path, bool trusted) {
    walk way{entry};
    way.trusted = trusted;
    return walk_path(way, path);
}

}  // namespace prtconv
