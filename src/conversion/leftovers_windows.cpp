// Windows sweep of dead runs' hidden files: one that no process holds, whose maker is gone from this machine.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/hidden_name.hpp"
#include "conversion/identities_windows.hpp"
#include "conversion/leftovers.hpp"
#include "conversion/nt_files_windows.hpp"

// The native listing of an open folder, which takes a pattern that the file system applies itself; only the driver
// headers declare it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                               PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace prtconv {

namespace {

constexpr std::wstring_view aside_tail = L".aside";

// A name in the folder that carries the tool's mark, and what it was made for.
struct marked_entry {
    std::wstring name;
    hidden_leftover made_for;
    // For an entry held aside: its own name, as the folder holds it in the hidden one.
    std::wstring original;
};

std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

std::optional<marked_entry> read_marked(std::wstring name) {
    const std::string text = utf8(name);
    std::optional<hidden_leftover> made_for = read_hidden_name(text);
    if (!made_for) return std::nullopt;
    marked_entry entry{std::move(name), std::move(*made_for), {}};
    if (!entry.made_for.staged) {
        // The tag is ASCII, so it has as many characters in either form; "-" and ".aside" frame the name.
        const std::size_t tag = hidden_name_tag_length(text);
        entry.original = entry.name.substr(tag + 1, entry.name.size() - tag - 1 - aside_tail.size());
    }
    return entry;
}

// Every name with the tool's mark in an open folder, read in full before anything is touched, so that an entry
// given its name back is not met again. A folder that cannot be listed keeps what it holds.
std::vector<marked_entry> marked_entries(HANDLE folder) {
    std::vector<marked_entry> found;
    std::wstring pattern = L".prtconv-*";
    UNICODE_STRING mask{static_cast<USHORT>(pattern.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(pattern.size() * sizeof(wchar_t)), pattern.data()};
    constexpr std::size_t buffer_words = std::size_t{8} * 1024;
    std::vector<std::uint64_t> buffer(buffer_words);
    const auto size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    for (bool first = true;; first = false) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS status =
            ::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(), size,
                                   FileDirectoryInformation, FALSE, first ? &mask : nullptr, first ? TRUE : FALSE);
        if (!NT_SUCCESS(status) || io.Information == 0) return found;
        const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(at);
            std::optional<marked_entry> entry =
                read_marked(std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
            if (entry) found.push_back(std::move(*entry));
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
    }
}

// Whether the process with the id is gone: the system refuses the id itself, or the process that has it has ended
// (a caller that ended it may still hold its handle, which keeps the id taken). One that runs, even one that may
// not be asked about, counts as there; so does a reused id, until a later sweep.
bool process_gone(unsigned long process_id) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, process_id);
    const DWORD error = ::GetLastError();
    const unique_handle owned = own(process);
    if (!owned) return error == ERROR_INVALID_PARAMETER;
    return ::WaitForSingleObject(owned.get(), 0) == WAIT_OBJECT_0;
}

// Whether the entry is of a kind that the tool leaves under such a name: a staged file is a plain file; an entry
// held aside is what a part file's name held (a file, or a link of any kind), never a plain folder.
bool of_its_kind(HANDLE entry, bool staged) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    const bool folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return staged ? !folder && !link : !folder || link;
}

// One entry: opened as itself without sharing, which only succeeds where no process holds it (every run holds its
// hidden files from their creation to their end), and settled through that handle.
void settle(HANDLE folder, const marked_entry& entry, bool local) {
    unique_handle opened;
    const std::error_code ec = open_in_folder(folder, entry.name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                              FILE_OPEN_REPARSE_POINT, opened, 0);
    leftover_facts facts;
    facts.holdable = true;
    facts.held = ec == system_error(ERROR_SHARING_VIOLATION);
    // Gone meanwhile, or refused to this user: nothing to settle.
    if (ec && !facts.held) return;
    facts.marked = facts.held || of_its_kind(opened.get(), entry.made_for.staged);
    facts.maker_gone = local && process_gone(entry.made_for.process_id);
    switch (decide_leftover(facts, entry.made_for.staged)) {
        case leftover_step::remove:
            mark_for_deletion(opened.get());
            break;
        case leftover_step::give_back:
            // Never over a file that has the name now: that one stays, and so does the entry, aside.
            name_in_folder(opened.get(), folder, entry.original, false, FileRenameInformation);
            break;
        case leftover_step::leave:
            break;
    }
}

}  // namespace

// A run can leave hidden names on every Windows volume (a power cut keeps a staged file; a kill keeps a second
// link or a fallback's copy in the window before its rename), so every sweep lists, through one filtered query.
void sweep_leftovers(const folder_handle& folder) {
    HANDLE handle = handle_of(folder.native());
    const std::vector<marked_entry> entries = marked_entries(handle);
    if (entries.empty()) return;
    // Where other machines reach the folder, a process id in a name may be theirs.
    const bool local = !on_remote_volume(handle);
    for (const marked_entry& entry : entries) settle(handle, entry, local);
}

}  // namespace prtconv
