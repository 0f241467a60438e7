// The conversion's input and output as the caller named them, where the command line has more than one form.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace prtconv {

// Runs `convert` on the paths of the names the caller gave for input_text and output_text (the texts
// as the command table parsed them); returns its exit status. On Windows the texts come from the
// code-page command line and are matched with the wide one, and a request whose names cannot be
// matched exactly is logged instead of converted.
int with_caller_names(const std::string& input_text, const std::string& output_text,
                      const std::function<int(const std::filesystem::path&, const std::filesystem::path&)>& convert);

}  // namespace prtconv
