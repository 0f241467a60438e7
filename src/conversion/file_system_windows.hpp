// Windows-only part of the disk access: command-line texts read as the exact names the caller gave.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace prtconv {

// From now on path_from_text reads each text as the wide name paired with it: the caller named the
// file in Unicode and the text is only its code-page form, which may have lost characters.
void read_texts_as(std::vector<std::pair<std::string, std::wstring>> exact_names);

}  // namespace prtconv
