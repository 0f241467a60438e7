// Linux: the command line has one form, so the parsed texts are the caller's names.
#include "cli/caller_names.hpp"
#include "conversion/file_system.hpp"

namespace prtconv {

conversion_request find_caller_names(const std::string& input_text, const std::string& output_text) {
    return {path_from_text(input_text), path_from_text(output_text), {}};
}

}  // namespace prtconv
