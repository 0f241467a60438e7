// The process-wide answer to signals, set up by the tool's entry points and never by the library's steps.
#pragma once

namespace prtconv {

// The signals by which a run is ended from outside remove the hidden files it has pending (on Linux),
// and a file-size limit becomes a write failure instead of a death. The entry points (the tool's main,
// the job driver) call it before anything else; a signal the caller chose to ignore stays ignored.
// Nothing to take over on Windows, where the stale entry's test holds console events itself.
void take_over_termination_signals();

}  // namespace prtconv
