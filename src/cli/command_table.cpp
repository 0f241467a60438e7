// Declares the subcommands and options, parses the command line once and maps parse errors to exit statuses.
#include "cli/command_table.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/caller_names.hpp"
#include "cli/scheme_listing.hpp"
#include "cli/standard_output.hpp"
#include "conversion/conversion.hpp"

namespace prtconv {
namespace {

// The library lists a subcommand's aliases beside its name; the old name "veskconvert" is
// accepted for callers that still use it but must stay out of the help.
struct formatter_without_aliases : CLI::Formatter {
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
        return out.str();
    }
};

// The values the options are bound to; they live as long as the application object.
struct option_values {
    std::string input_text;
    std::string output_text;
    std::int32_t scheme_index = 0;  // accepted for callers' sake, never read
};

// Declares both subcommands and their options on `app` and returns them (conversion, listing), for
// the caller to attach the actions.
std::pair<CLI::App*, CLI::App*> declare_commands(CLI::App& app, option_values& values) {
    app.formatter(std::make_shared<formatter_without_aliases>());
    // Subcommands copy this setting when they are added, so it comes first.
    app.allow_windows_style_options();

    CLI::App* convert_command = app.add_subcommand("voviredidov", "make programming with veskcam");
    convert_command->ignore_case();
    convert_command->alias("veskconvert");
    convert_command->add_option("-i,--input", values.input_text, "Input filename")->required();
    convert_command->add_option("-o,--onput", values.output_text, "Output filename")->required();
    convert_command->add_option("-s", values.scheme_index, "scheme index");

    CLI::App* schemes_command = app.add_subcommand("sysschemes", "view schemes in json");
    schemes_command->ignore_case();
    return {convert_command, schemes_command};
}

// Whether the command line's first `count` words (the program's name included) make the library
// fail internally, parsed by a second table without actions.
bool fails_internally(int count, const char* const* argv) {
    CLI::App probe{"", ""};
    option_values values;
    declare_commands(probe, values);
    try {
        probe.parse(count, argv);
    } catch (const CLI::HorribleError&) {
        return true;
    } catch (const CLI::Error&) {
    }
    return false;
}

// The library rewrites a word such as "--voviredidov.x" or "/sysschemes." (its notation for a
// subcommand's option) and stops with an internal error (status 112) when the rewritten word is no
// option at all. That word is one nothing accepts: the last word of the shortest beginning of the
// command line that fails the same way. The library takes the words from the back of a reversed
// list, so the words it left unread say where it stopped (a rewritten word may have become two);
// the beginning that ends there is then confirmed, in a bounded number of parses.
std::string word_failing_internally(int argc, const char* const* argv) {
    CLI::App probe{"", ""};
    option_values values;
    declare_commands(probe, values);
    std::vector<std::string> words(argv + 1, argv + argc);
    std::reverse(words.begin(), words.end());
    try {
        probe.parse(words);
        return {};
    } catch (const CLI::HorribleError&) {
    } catch (const CLI::Error&) {
        return {};
    }
    const auto left = static_cast<int>(words.size());
    for (const int index : {argc - left, argc - left + 1}) {
        if (index >= 1 && index < argc && fails_internally(index + 1, argv)) return argv[index];
    }
    return {};
}

}  // namespace

int run_command_line(int argc, const char* const* argv, const conversion_action& convert,
                     const listing_action& list_schemes, std::ostream& out, std::ostream& err) {
    CLI::App app{"", ""};
    option_values values;
    int action_status = 0;
    const auto [convert_command, schemes_command] = declare_commands(app, values);
    convert_command->callback(
        [&] { action_status = std::max(action_status, convert(values.input_text, values.output_text)); });
    schemes_command->callback([&] { list_schemes(); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::HorribleError& e) {
        const std::string word = word_failing_internally(argc, argv);
        if (word.empty()) return app.exit(e, out, err);
        return app.exit(CLI::ExtrasError({word}), out, err);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }
    return action_status;
}

std::optional<std::pair<std::string, std::string>> conversion_texts(int argc, const char* const* argv) {
    CLI::App app{"", ""};
    option_values values;
    bool converts = false;
    declare_commands(app, values).first->callback([&] { converts = true; });
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error&) {
        return std::nullopt;
    }
    if (!converts) return std::nullopt;
    return std::make_pair(values.input_text, values.output_text);
}

namespace {

// Output the caller never received is a failure like any other, reported as the GNU tools do; a
// process given no standard output at all has nobody to receive it, nor to tell.
int finish_standard_output(const char* program, int status) {
    if (!has_standard_output()) return status;
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    const int error = errno;
    std::cerr << program << ": write error";
    if (error != 0) std::cerr << ": " << std::generic_category().message(error);
    std::cerr << std::endl;
    return 1;
}

}  // namespace

int run_tool(int argc, const char* const* argv) {
    // Everything the tool prints is held until the end, so that a failed write is seen at one place,
    // with its reason, on every C runtime.
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
    const int status = run_command_line(
        argc, argv,
        [](const std::string& input_text, const std::string& output_text) {
            return run_request(find_caller_names(input_text, output_text), draw_check_value, wait_for, std::cout,
                               identity_trust::as_reported);
        },
        [] { print_schemes(std::cout); }, std::cout, std::cerr);
    return finish_standard_output(argc > 0 && argv[0] != nullptr ? argv[0] : "prtconv", status);
}

}  // namespace prtconv
