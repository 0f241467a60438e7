// Windows side of the sweep of dead runs' hidden files: none yet, as Windows removes a run's temporary files itself.
#include "conversion/leftovers.hpp"

namespace prtconv {

// Temporary files are created marked delete-on-close, so the system removes them however a run ends but at a power
// cut; the leftovers of a power cut on Windows are not swept yet.
void sweep_leftovers_of_dead_runs(const std::filesystem::path& /*output_folder*/,
                                  const std::filesystem::path& /*working_folder*/) {}

}  // namespace prtconv
