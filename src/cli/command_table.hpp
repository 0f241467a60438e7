// The command table: parses one command line and runs the actions it names.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

namespace prtconv {

// A conversion request: input file and output folder as typed. Returns the exit status it asks
// for (0, or 1 when its failure could not be recorded in errmsg.log).
using conversion_action = std::function<int(const std::string& input_text, const std::string& output_text)>;
using listing_action = std::function<void()>;

// Parses argv (argv[0] is the program path, shown in usage lines as typed) and runs the named
// actions in command-line order. Help goes to `out`, parse errors to `err`. Returns the exit status.
int run_command_line(int argc, const char* const* argv, const conversion_action& convert,
                     const listing_action& list_schemes, std::ostream& out, std::ostream& err);

// The input and output texts that a command line gives the conversion, from a parse that runs no
// action; nothing when the line does not parse or names no conversion.
std::optional<std::pair<std::string, std::string>> conversion_texts(int argc, const char* const* argv);

// The shipped tool: the real conversion and scheme listing on the process's standard streams.
int run_tool(int argc, const char* const* argv);

}  // namespace prtconv
