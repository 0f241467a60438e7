// Declares the subcommands and options, parses the command line once and maps parse errors to exit statuses.
#include "cli/command_table.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/scheme_listing.hpp"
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

// The library reads "--<subcommand>.<option>" (and "/<subcommand>.<option>") as that subcommand's
// option by rewriting the word, and stops with an internal error (status 112) when the rewritten
// word is no option at all. This lists every dotted word that names no option of its subcommand,
// in order of appearance, by making the library's own rewrite: nothing accepts those words.
std::vector<std::string> unusable_dotted_words(int argc, const char* const* argv, const CLI::App& app) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        std::string name;
        std::string value;
        if (!CLI::detail::split_long(word, name, value) &&
            !(app.get_allow_windows_style_options() && CLI::detail::split_windows_style(word, name, value)))
            continue;
        const auto dot = name.find_first_of('.', 1);
        if (dot == std::string::npos) continue;
        const auto named =
            app.get_subcommands([&](const CLI::App* sub) { return sub->check_name(name.substr(0, dot)); });
        if (named.empty()) continue;
        std::string option;
        bool usable = false;
        if (name.size() - dot - 1 > 1) {
            usable = word.size() > dot + 3 && CLI::detail::split_long("--" + word.substr(dot + 3), option, value);
            option.insert(0, "--");
        } else if (word.size() > dot + 2) {
            std::string short_form = word.substr(dot + 2);
            short_form.front() = '-';
            usable = CLI::detail::split_short(short_form.substr(0, 2), option, value);
            option.insert(0, "-");
        }
        if (!usable || named.front()->get_option_no_throw(option) == nullptr) words.push_back(word);
    }
    return words;
}

}  // namespace

int run_command_line(int argc, const char* const* argv, const conversion_action& convert,
                     const listing_action& list_schemes, std::ostream& out, std::ostream& err) {
    CLI::App app{"", ""};
    std::string input_text;
    std::string output_text;
    std::int32_t scheme_index = 0;  // accepted for callers' sake, never read
    int action_status = 0;

    app.formatter(std::make_shared<formatter_without_aliases>());
    // Subcommands copy this setting when they are added, so it comes first.
    app.allow_windows_style_options();

    CLI::App* convert_command = app.add_subcommand("voviredidov", "make programming with veskcam");
    convert_command->ignore_case();
    convert_command->alias("veskconvert");
    convert_command->add_option("-i,--input", input_text, "Input filename")->required();
    convert_command->add_option("-o,--onput", output_text, "Output filename")->required();
    convert_command->add_option("-s", scheme_index, "scheme index");

    CLI::App* schemes_command = app.add_subcommand("sysschemes", "view schemes in json");
    schemes_command->ignore_case();

    convert_command->callback([&] { action_status = std::max(action_status, convert(input_text, output_text)); });
    schemes_command->callback([&] { list_schemes(); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::HorribleError& e) {
        const std::vector<std::string> words = unusable_dotted_words(argc, argv, app);
        if (words.empty()) return app.exit(e, out, err);
        return app.exit(CLI::ExtrasError(words), out, err);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }
    return action_status;
}

int run_tool(int argc, const char* const* argv) {
    return run_command_line(
        argc, argv,
        [](const std::string& input_text, const std::string& output_text) {
            return run_conversion(input_text, output_text, draw_check_value, wait_for, std::cout);
        },
        [] { print_schemes(std::cout); }, std::cout, std::cerr);
}

}  // namespace prtconv
