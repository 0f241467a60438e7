// Linux: descriptor 1 always stands for standard output; closed, its writes fail and are reported as GNU tools do.
#include "cli/standard_output.hpp"

namespace prtconv {

bool has_standard_output() { return true; }

}  // namespace prtconv
