// Windows-internal sweep of a folder's files being written that ended runs left.
#pragma once

#include <windows.h>

#include <string>

namespace prtconv {

// Removes from an open folder (`folder_path` its verbatim path) the files being written that a
// process left when it was ended between two calls of a delivery's fallback; files that a live run
// holds stay.
void remove_leftovers(HANDLE folder, std::wstring folder_path);

}  // namespace prtconv
