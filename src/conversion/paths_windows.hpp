// Windows-only part of the disk access: exact Unicode names, and paths back to the code page's text.
#pragma once

#include <filesystem>
#include <string>

namespace prtconv {

// The path of a name the caller gave in Unicode, resolved as path_from_text resolves a text.
std::filesystem::path path_from_name(const std::wstring& name);

// A path in the active code page, as the narrow command line carries it; characters it lacks are lost.
std::string text_from_path(const std::filesystem::path& path);

}  // namespace prtconv
