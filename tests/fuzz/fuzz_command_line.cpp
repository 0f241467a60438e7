// libFuzzer target: arbitrary command lines through the command table, with the actions recorded instead of run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_table.hpp"

// The input is the argument vector after the program path, words separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"prtconv"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) words.push_back(word);
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const auto& w : words) argv.push_back(w.c_str());

    int conversions = 0;
    int listings = 0;
    std::ostringstream out;
    std::ostringstream err;
    const int status = prtconv::run_command_line(
        static_cast<int>(argv.size()), argv.data(),
        [&](const std::string&, const std::string&) { return ++conversions, 0; }, [&] { ++listings; }, out, err);

    const bool help = status == 0 && !out.str().empty();
    const bool success = status == 0 && out.str().empty() && err.str().empty();
    const bool parse_error = (status == 104 || status == 106 || status == 109 || status == 114) && out.str().empty() &&
                             !err.str().empty() && conversions == 0 && listings == 0;
    if (!(help && conversions == 0 && listings == 0) && !success && !parse_error) std::abort();
    if (conversions > 1 || listings > 1) std::abort();
    return 0;
}
