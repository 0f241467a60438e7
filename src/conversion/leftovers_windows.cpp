// Windows sweep of hidden files: the files being written that ended runs left in a delivery's folder.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "conversion/hidden_name.hpp"
#include "conversion/leftovers.hpp"
#include "conversion/leftovers_windows.hpp"
#include "conversion/nt_files_windows.hpp"

namespace prtconv {

namespace {

// Whether `name` is a hidden name that hidden_name() gives a file being written (".tmp" its tail).
bool is_staged_name(const std::wstring& name) {
    std::string text;
    for (const wchar_t c : name) {
        if (c >= 0x80) return false;
        text += static_cast<char>(c);
    }
    const std::size_t tag = hidden_name_tag_length(text);
    return tag != 0 && std::string_view(text).substr(tag) == ".tmp";
}

}  // namespace

// Removes from an open folder the files being written that a process left when it was ended
// between two calls of a delivery (an empty second copy before its mark; a complete copy whose mark
// was lifted, or its second link, before the rename): opened without sharing, a file opens only when
// no process holds it, and every run holds its own from their creation to their end.
void remove_leftovers(HANDLE folder, std::wstring folder_path) {
    if (!is_separator(folder_path.back())) folder_path += L'\\';
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW((folder_path + L".prtconv-*.tmp").c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!is_staged_name(found.cFileName) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        HANDLE opened = nullptr;
        if (!NT_SUCCESS(open_in_folder(folder, found.cFileName, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, opened, 0)))
            continue;
        const unique_handle leftover(opened);
        mark_for_deletion(leftover.get());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

// On Windows the temporary files that ended runs left go where each delivery stages its file (remove_leftovers,
// called by the staged file), and entries an ended run held aside are not given back yet.
void sweep_leftovers(const folder_handle& /*folder*/) {}

}  // namespace prtconv
