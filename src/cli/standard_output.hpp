// Whether the process has a standard output to report a failed write of, per platform.
#pragma once

namespace prtconv {

// False only where the caller gave the process no standard output at all (Windows: a process started
// with DETACHED_PROCESS, or without handles): nobody reads it, so nothing written there can be lost.
bool has_standard_output();

}  // namespace prtconv
