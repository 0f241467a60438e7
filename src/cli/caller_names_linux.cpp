// Linux: the command line has one form, so the parsed texts are the caller's names.
#include "cli/caller_names.hpp"

namespace prtconv {

int with_caller_names(const std::string& /*input_text*/, const std::string& /*output_text*/,
                      const std::function<int()>& convert) {
    return convert();
}

}  // namespace prtconv
