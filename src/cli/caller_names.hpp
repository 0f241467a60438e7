// The conversion's input and output as the caller named them, where the command line has more than one form.
#pragma once

#include <string>

#include "conversion/conversion.hpp"

namespace prtconv {

// The request for the names the caller gave for input_text and output_text (the texts as the command
// table parsed them). On Windows the texts come from the code-page command line and are matched with
// the wide one; where they cannot be matched exactly, the request says why instead of naming files.
conversion_request find_caller_names(const std::string& input_text, const std::string& output_text);

}  // namespace prtconv
