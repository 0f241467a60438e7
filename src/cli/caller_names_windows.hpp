// Windows: the names in the wide command line that the code-page command line's texts stand for.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace prtconv {

// The exact names of the conversion's input and output in a wide command line (program path
// first), provided that the line gives the conversion exactly the code-page texts input_text and
// output_text; nothing otherwise.
std::optional<std::pair<std::wstring, std::wstring>> caller_names(const std::vector<std::wstring>& words,
                                                                  const std::string& input_text,
                                                                  const std::string& output_text);

}  // namespace prtconv
