// What runs that died without a chance to clean up (SIGKILL, a power cut) left in the folders a run uses.
#pragma once

#include <filesystem>

namespace prtconv {

// In each folder, removes the hidden temporary files (".prtconv-<pid>-<random>.tmp") of runs that are gone, and
// gives entries that such runs held aside (".prtconv-<pid>-<random>-<name>.aside") their name back where it is
// free. A live run holds its hidden files locked, so only those that nobody holds are touched; nothing fails.
void sweep_leftovers_of_dead_runs(const std::filesystem::path& output_folder,
                                  const std::filesystem::path& working_folder);

}  // namespace prtconv
