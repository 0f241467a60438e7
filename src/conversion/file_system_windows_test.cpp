// Windows disk access: resolved paths, exact names, Win32 queries, stale part files, short names, errmsg.log.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"
#include "conversion/nt_files_windows.hpp"
#include "conversion/paths_windows.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

// 钢 (steel) in GBK and in UTF-16.
constexpr const char* steel_gbk = "\xB8\xD6";
// The working folder's name includes this character, so every path the tests build holds a
// character outside ASCII.
constexpr const wchar_t* steel = L"\u94A2";

// The fixture's files are made with Win32 calls on verbatim paths, which reach every name the
// tests need (reserved names, long paths) whatever the C runtime makes of them.
void write_file(const std::wstring& path, const std::string& bytes) {
    // Sharing 0 and CREATE_ALWAYS create the file or truncate an existing one; an ASSERT here
    // returns only from write_file, so the calling test records the failure and goes on.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Returns "<missing>" whenever the open fails, not only when the file is absent; the tests compare
// against it to mean that no log was written.
std::string read_file(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    // Takes at most 65536 bytes in one ReadFile call, which covers every file these tests write.
    std::string bytes(1 << 16, '\0');
    DWORD read = 0;
    ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    ::CloseHandle(file);
    // Trims the buffer to the count actually read, so an empty file gives "".
    bytes.resize(read);
    return bytes;
}

// Names in a folder, in UTF-8, sorted.
std::vector<std::string> names_in(const std::wstring& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    // The pattern folder\* lists every entry; a missing folder gives an empty list rather than an
    // error.
    HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        // The "." and ".." entries are skipped so a folder holding nothing compares equal to an
        // empty vector.
        if (name != L"." && name != L"..") names.push_back(fs::path(name).u8string());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    // Byte order of the UTF-8 names puts names beginning with "." or an ASCII character before
    // those beginning with a non-ASCII character, as the expected lists assume.
    std::sort(names.begin(), names.end());
    return names;
}

// Removes a folder and all it holds, at any path length (the standard library's stops at 260 characters).
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            // Subfolders are emptied first because RemoveDirectoryW removes only an empty folder;
            // a read-only file is not deleted, which is why the tests clear that attribute before
            // they end.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                remove_tree(folder + L"\\" + name);
            else
                ::DeleteFileW((folder + L"\\" + name).c_str());
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
}

// errmsg.log is compared whole, so this is the exact file: one line ending in CR LF.
std::string log_line(const std::string& prefix, std::string_view message) {
    return prefix + std::string(message) + "\r\n";
}

// errmsg.log written as the job writes a failure's line; the exit status that asks for.
int write_log(const std::string& message) {
    // Any outcome other than on_standard_error gives status 0.
    const log_outcome outcome = write_error_log(*real_disk(identity_trust::as_reported), {true, message});
    return outcome == log_outcome::on_standard_error ? 1 : 0;
}

// Each test runs in a fresh working folder with a non-ASCII name, holding in\ and out\.
class windows_file_system : public ::testing::Test {
protected:
    void SetUp() override {
        // The byte texts in these tests are GBK, so they mean what the tests expect only under
        // code page 936.
        if (::GetACP() != 936)
            GTEST_SKIP() << "needs the Chinese code page 936 (run with LC_ALL=zh_CN.UTF-8 under Wine)";
        // Saved before the working folder changes; it stays empty when SetUp skips, which tells
        // TearDown there is nothing to undo.
        previous_ = fs::current_path();
        // The process id keeps concurrent runs apart, for example temp\prtconv-钢-4242.
        root_ = (fs::temp_directory_path() /
                 (std::wstring(L"prtconv-") + steel + L"-" + std::to_wstring(::GetCurrentProcessId())))
                    .native();
        verbatim_root_ = LR"(\\?\)" + root_;
        // Clears whatever an earlier run with the same process id left before the folders are
        // made.
        remove_tree(verbatim_root_);
        fs::create_directories(fs::path(root_) / L"in");
        fs::create_directories(fs::path(root_) / L"out");
        // Relative texts in the tests resolve against this folder, so they land under root_.
        fs::current_path(root_);
    }
    void TearDown() override {
        // Skipped tests never set previous_, and their folder was never made.
        if (previous_.empty()) return;
        // The working folder is restored first, since a folder cannot be removed while it is the
        // current folder.
        fs::current_path(previous_);
        remove_tree(verbatim_root_);
    }

    // Runs the job with check value 6 and no wait; returns how often it drew (0 when it stopped before).
    int convert(const std::string& input, const std::string& output,
                identity_trust trust = identity_trust::as_reported) {
        // Texts go through path_from_text first, as the command line's texts do.
        return convert_names(path_from_text(input), path_from_text(output), trust);
    }

    // The same for paths, as the command line gives them where the caller named the files in Unicode.
    int convert_names(const fs::path& input, const fs::path& output,
                      identity_trust trust = identity_trust::as_reported) {
        // Only this run's console text is kept, so out_.str() compares one run.
        out_.str("");
        int draws = 0;
        // The draw callback counts its calls and always returns 6; the wait callback does nothing,
        // so no run ever pauses.
        run_conversion(
            {input, output, {}},
            [&] {
                ++draws;
                return 6;
            },
            [](std::chrono::milliseconds) {}, out_, *real_disk(trust));
        return draws;
    }

    // Reads errmsg.log in the working folder, giving "<missing>" when there is none.
    std::string log() const { return read_file(root_ + L"\\errmsg.log"); }

    fs::path previous_;
    std::wstring root_;
    std::wstring verbatim_root_;
    std::ostringstream out_;
};

TEST_F(windows_file_system, texts_are_resolved_once_into_their_verbatim_form) {
    const std::wstring& r = verbatim_root_;
    // For a root such as C:\Temp\prtconv-钢-42 this is "C:", whose current folder is root_, so its
    // case expects r + "\".
    const std::wstring drive = root_.substr(0, 2);
    const struct {
        std::string text;
        std::wstring path;
    } cases[] = {
        {"in\\a.nc", r + L"\\in\\a.nc"},
        {"in/a.nc", r + L"\\in\\a.nc"},
        {R"(out\..\in\.\a.nc)", r + L"\\in\\a.nc"},
        {std::string("in\\") + steel_gbk + ".nc", r + L"\\in\\" + steel + L".nc"},
        // The file name Windows opens: trailing dots and spaces are dropped.
        {"in\\bracket.nc.", r + L"\\in\\bracket.nc"},
        {"out ", r + L"\\out"},
        // A trailing separator stays, so the name is empty: it names a folder, never a file.
        {"out\\.prt\\", r + L"\\out\\.prt\\"},
        // A drive alone is that drive's current folder.
        {std::string(fs::path(drive).string()), r + L"\\"},
        {R"(\\server\share\a.nc)", LR"(\\?\UNC\server\share\a.nc)"},
        {R"(\\?\C:\x\..\con.nc)", LR"(\\?\C:\x\..\con.nc)"},
        {"in\\con.nc", LR"(\\.\con)"},
        {"", L""},
    };
    // Each text is compared with the native wide string, so case and separators must match
    // exactly.
    for (const auto& c : cases) EXPECT_EQ(path_from_text(c.text).native(), c.path) << c.text;
    // The empty file name is what lets later checks refuse such a text as an input.
    EXPECT_TRUE(path_from_text("out\\.prt\\").filename().empty());
    // Converting back gives the code-page bytes, here the GBK pair followed by ".prt".
    EXPECT_EQ(text_from_path(fs::path(std::wstring(steel) + L".prt")), std::string(steel_gbk) + ".prt");
}

TEST_F(windows_file_system, relative_forms_deliver_where_windows_resolves_them) {
    // The input is "G0"; each case spells it or the output folder with a trailing dot, space or
    // separator.
    write_file(verbatim_root_ + L"\\in\\bracket.nc", "G0");
    const struct {
        const char* input;
        const char* output;
        std::wstring part;
    } cases[] = {
        {"in\\bracket.nc.", "out", L"\\out\\bracket.prt"},
        {"in\\bracket.nc", "out ", L"\\out\\bracket.prt"},
        {"in\\bracket.nc  ", "out\\", L"\\out\\bracket.prt"},
    };
    for (const auto& c : cases) {
        // One draw means the job ran through to delivery.
        EXPECT_EQ(convert(c.input, c.output), 1) << c.input;
        // The console text is exact, newlines included.
        EXPECT_EQ(out_.str(), "file copied !\nrandom check 6 !\n") << c.input;
        EXPECT_EQ(read_file(verbatim_root_ + c.part), "G0") << c.input;
        // Only the part file is in out, so no staged or set-aside entry stayed behind.
        EXPECT_EQ(names_in(verbatim_root_ + L"\\out"), std::vector<std::string>{"bracket.prt"});
        ::DeleteFileW((verbatim_root_ + c.part).c_str());
    }
    // "X:" is drive X's current folder, which is the working folder here.
    EXPECT_EQ(convert("in\\bracket.nc", fs::path(root_.substr(0, 2)).string()), 1);
    // The part file lands in the working folder itself.
    EXPECT_EQ(read_file(verbatim_root_ + L"\\bracket.prt"), "G0");
}

TEST_F(windows_file_system, a_text_ending_in_a_separator_names_no_file) {
    // A file named .prt already sits in out; it must come through every refused run unchanged.
    write_file(verbatim_root_ + L"\\out\\.prt", "input");
    write_file(verbatim_root_ + L"\\in\\bracket.nc", "G0");
    // Each text ends in a separator, after a file or a folder name, with a trailing space in the
    // last; all are refused before any draw.
    for (const char* input : {"out\\.prt\\", "out/.prt/", "in\\bracket.nc\\", "in\\bracket.nc\\ "}) {
        EXPECT_EQ(convert(input, "out"), 0) << input;
        // This refusal is logged with the warning prefix, unlike the errors elsewhere.
        EXPECT_EQ(log(), log_line("warning ", messages::input_not_valid)) << input;
        EXPECT_EQ(read_file(verbatim_root_ + L"\\out\\.prt"), "input");
        // Nothing was written, staged or removed in out.
        EXPECT_EQ(names_in(verbatim_root_ + L"\\out"), std::vector<std::string>{".prt"});
    }
}

TEST_F(windows_file_system, paths_beyond_260_characters_work_relative_and_absolute) {
    // Each level adds a separator, 60 letters and one more character, 62 in all, so after six
    // levels deep holds 1 + 6 × 62 = 373 characters.
    std::wstring deep = L"d";
    // The verbatim prefix is needed to create folders past MAX_PATH.
    ASSERT_TRUE(::CreateDirectoryW((verbatim_root_ + L"\\" + deep).c_str(), nullptr));
    for (int level = 0; level < 6; ++level) {
        deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + level)) + steel;
        ASSERT_TRUE(::CreateDirectoryW((verbatim_root_ + L"\\" + deep).c_str(), nullptr));
    }
    // Together with root_, the path is well past the 260-character limit.
    ASSERT_GT(root_.size() + deep.size(), 400U);
    write_file(verbatim_root_ + L"\\" + deep + L"\\part.nc", "long");
    // One text is relative to the working folder and one absolute; both go through the same
    // conversion.
    const std::string relative = text_from_path(fs::path(deep));
    const std::string absolute = text_from_path(fs::path(root_ + L"\\" + deep));
    for (const std::string& folder : {relative, absolute}) {
        // Input and output folder are the same, so the part file lands next to its input.
        EXPECT_EQ(convert(folder + "\\part.nc", folder), 1) << folder.size();
        EXPECT_EQ(read_file(verbatim_root_ + L"\\" + deep + L"\\part.prt"), "long");
        // Exactly two entries remain, so no staged leftovers were left in the deep folder.
        EXPECT_EQ(names_in(verbatim_root_ + L"\\" + deep), (std::vector<std::string>{"part.nc", "part.prt"}));
        // The same file under both spellings is refused, and nothing is removed.
        EXPECT_EQ(convert(folder + "\\part.prt", relative), 0);
        EXPECT_EQ(log(), log_line("error ", messages::same_file));
        ::DeleteFileW((verbatim_root_ + L"\\" + deep + L"\\part.prt").c_str());
    }
}

TEST_F(windows_file_system, exact_names_stand_in_for_texts_that_lost_characters) {
    // What the code page made of 한.nc and part².nc; part2.nc is another file.
    write_file(verbatim_root_ + L"\\in\\\uD55C.nc", "hangul");
    write_file(verbatim_root_ + L"\\in\\part\u00B2.nc", "superscript");
    write_file(verbatim_root_ + L"\\in\\part2.nc", "plain");
    // If part².nc were read as its code-page text it could reach part2.prt; this stale file shows
    // whether it did.
    write_file(verbatim_root_ + L"\\out\\part2.prt", "stale");
    EXPECT_EQ(path_from_name(L"in\\\uD55C.nc").filename().native(), L"\uD55C.nc");
    // Wide names passed straight through keep each character, and each run draws once.
    EXPECT_EQ(convert_names(path_from_name(L"in\\\uD55C.nc"), path_from_name(L"out")), 1);
    EXPECT_EQ(convert_names(path_from_name(L"in\\part\u00B2.nc"), path_from_name(L"out")), 1);
    EXPECT_EQ(read_file(verbatim_root_ + L"\\out\\\uD55C.prt"), "hangul");
    EXPECT_EQ(read_file(verbatim_root_ + L"\\out\\part\u00B2.prt"), "superscript");
    // part2.prt still holds "stale", so the superscript name was delivered under its own name.
    EXPECT_EQ(read_file(verbatim_root_ + L"\\out\\part2.prt"), "stale");
    EXPECT_EQ(names_in(verbatim_root_ + L"\\out"),
              (std::vector<std::string>{"part2.prt", "part\u00B2.prt", "\uD55C.prt"}));
}

TEST_F(windows_file_system, reserved_device_names_are_refused_before_the_draw) {
    // The list mixes case, superscript digits and a trailing space; each stem names a device.
    for (const wchar_t* name : {L"con", L"aux", L"nul", L"com1", L"lpt1", L"PRN", L"Com\u00B9", L"lpt9 "}) {
        // The verbatim path lets the fixture create an input whose stem is a device name.
        const std::wstring input = verbatim_root_ + L"\\in\\" + name + L".nc";
        write_file(input, "device");
        // The part file would take the device's name in out, so the job stops before the draw and
        // logs a failed write.
        EXPECT_EQ(convert(text_from_path(fs::path(input)), "out"), 0) << text_from_path(fs::path(name));
        EXPECT_EQ(log(), log_line("error ", messages::output_write_failed));
        // out stays empty: not even a staged file was made.
        EXPECT_TRUE(names_in(verbatim_root_ + L"\\out").empty());
    }
    // The expectations: the last component decides, its part before the first dot with trailing
    // spaces dropped; a colon's stream suffix does not hide the name; COM0 and superscript 1 to 3
    // count, com10, superscript 4 and longer stems do not.
    const struct {
        const wchar_t* name;
        bool device;
    } cases[] = {
        {L"con.prt", true},       {L"CON.prt", true},      {L"con .prt", true},      {L"aux.x.prt", true},
        {L"out\\nul.prt", true},  {L"COM0.prt", true},     {L"lpt\u00B3.prt", true}, {L"con", true},
        {L"a:\\con:x.prt", true}, {L"console.prt", false}, {L"com10.prt", false},    {L"lpt.prt", false},
        {L"con\\x.prt", false},   {L"xcon.prt", false},    {L".prt", false},         {L"com\u2074.prt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_a_device(c.name), c.device) << text_from_path(fs::path(c.name));
}

TEST_F(windows_file_system, queries_are_win32_queries) {
    write_file(verbatim_root_ + L"\\in\\a.nc", "a");
    const struct {
        const char* text;
        fs::file_type type;
        bool error;
    } cases[] = {
        {"in\\a.nc", fs::file_type::regular, false},
        {"in", fs::file_type::directory, false},
        {"in\\", fs::file_type::directory, false},
        {"in\\a.nc\\", fs::file_type::not_found, true},
        {"in\\a.nc\\x", fs::file_type::not_found, true},
        {"in\\missing", fs::file_type::not_found, true},
        {"", fs::file_type::not_found, true},
        {"in\\a*.nc", fs::file_type::none, true},
    };
    // None of these is a link, so both queries must give the same type and the same error flag.
    for (const auto& c : cases) {
        std::error_code ec;
        // A wildcard gives type none with an error, unlike a missing file, which gives not_found.
        EXPECT_EQ(path_status(path_from_text(c.text), ec).type(), c.type) << c.text;
        EXPECT_EQ(static_cast<bool>(ec), c.error) << c.text;
        EXPECT_EQ(path_link_status(path_from_text(c.text), ec).type(), c.type) << c.text;
        EXPECT_EQ(static_cast<bool>(ec), c.error) << c.text;
    }
}

TEST_F(windows_file_system, stale_part_files_go_unless_removing_them_would_take_the_input) {
    const struct {
        const char* what;
        const wchar_t* input;  // in the working folder; out\a.prt is the stale part file
        bool input_is_link;    // the input is a hard link to the stale file
        DWORD held_sharing;    // another handle holds out\a.prt with this sharing, or none
        std::string_view log;  // empty when converted
    } cases[] = {
        {"a plain stale file", L"in\\a.nc", false, ~DWORD{0}, {}},
        {"a hard link to the input", L"in\\a.nc", true, ~DWORD{0}, {}},
        {"held with read, write and delete sharing", L"in\\a.nc", false, share_all, {}},
        {"held without delete sharing", L"in\\a.nc", false, FILE_SHARE_READ | FILE_SHARE_WRITE,
         messages::output_write_failed},
        {"the input itself", L"out\\a.prt", false, ~DWORD{0}, messages::same_file},
        {"the input itself, held without any sharing", L"out\\A.PRT", false, 0, messages::same_file},
    };
    // Where identities are believed the entry is deleted at once; where they are not, it is moved aside and tested.
    for (const identity_trust trust : {identity_trust::as_reported, identity_trust::never}) {
        SCOPED_TRACE(trust == identity_trust::never ? "identities not trusted" : "identities trusted");
        for (const auto& c : cases) {
            const std::wstring stale = verbatim_root_ + L"\\out\\a.prt";
            const std::wstring input = verbatim_root_ + L"\\" + c.input;
            write_file(stale, "stale");
            // Where the input is the stale file itself it already holds "stale"; a linked input
            // gets its data from the link below.
            if (input != stale && !c.input_is_link) write_file(input, "input");
            if (c.input_is_link) {
                // The input becomes a second name of out\a.prt, so both names show the same data.
                ASSERT_TRUE(::CreateHardLinkW(input.c_str(), stale.c_str(), nullptr));
            }
            // The input's bytes before the run; every case checks below that the run left them
            // unchanged.
            const std::string input_bytes = read_file(input);
            HANDLE held = INVALID_HANDLE_VALUE;
            // The handle is opened before the run and closed only after it, so the run meets it.
            if (c.held_sharing != ~DWORD{0})
                held = ::CreateFileW(stale.c_str(), GENERIC_READ, c.held_sharing, nullptr, OPEN_EXISTING, 0, nullptr);
            ::DeleteFileW((root_ + L"\\errmsg.log").c_str());
            // Converted cases draw once; refused ones stop before the draw.
            EXPECT_EQ(convert(text_from_path(fs::path(c.input)), "out", trust), c.log.empty() ? 1 : 0) << c.what;
            if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
            EXPECT_EQ(read_file(input), input_bytes) << c.what;
            if (c.log.empty()) {
                EXPECT_EQ(out_.str(), "file copied !\nrandom check 6 !\n") << c.what;
                // After conversion out\a.prt holds the input's bytes; with a linked input these
                // are "stale" still, but the input's name is kept.
                EXPECT_EQ(read_file(stale), input_bytes) << c.what;
                EXPECT_EQ(log(), "<missing>") << c.what;
            } else {
                EXPECT_EQ(log(), log_line("error ", c.log)) << c.what;
                // When input and stale entry are one file its data is the input's; only the held
                // case without delete sharing leaves "stale".
                const bool same_data = c.input_is_link || c.log == messages::same_file;
                EXPECT_EQ(read_file(stale), same_data ? input_bytes : "stale") << c.what;
            }
            // In every case out ends with a.prt alone, so nothing set aside or staged was left.
            EXPECT_EQ(names_in(verbatim_root_ + L"\\out"), std::vector<std::string>{"a.prt"}) << c.what;
            ::DeleteFileW(stale.c_str());
            ::DeleteFileW(input.c_str());
        }
    }
}

TEST_F(windows_file_system, short_names_neither_name_the_part_file_nor_reach_another_file) {
    // Another job's part file, whose short (8.3) name is also a long name an input may have.
    const std::wstring other = verbatim_root_ + L"\\out\\otherjobfile34866.prt";
    write_file(other, "other job");
    // GetShortPathNameW returns the length without the terminator, and 0 on failure, which leaves
    // the string empty.
    std::wstring short_other(MAX_PATH, L'\0');
    short_other.resize(::GetShortPathNameW(other.c_str(), short_other.data(), MAX_PATH));
    const std::wstring alias = fs::path(short_other).filename().native();
    // Fails the test where the volume makes no short names, since a short name here has a tilde.
    ASSERT_NE(alias.find(L'~'), std::wstring::npos) << "no short names here";
    // The short name's stem, the part before its dot, becomes the long name of an input below.
    const std::wstring alias_stem = alias.substr(0, alias.find(L'.'));

    // An input named by its short name is converted under its long name.
    write_file(verbatim_root_ + L"\\in\\partnumber1.nc", "part one");
    write_file(verbatim_root_ + L"\\out\\partnumber1.prt", "stale");
    std::wstring short_input(MAX_PATH, L'\0');
    short_input.resize(
        ::GetShortPathNameW((verbatim_root_ + L"\\in\\partnumber1.nc").c_str(), short_input.data(), MAX_PATH));
    ASSERT_NE(short_input.find(L'~'), std::wstring::npos);
    // The short input's part file gets the long stem and replaces the stale partnumber1.prt.
    EXPECT_EQ(convert(text_from_path(fs::path(short_input)), "out"), 1);
    EXPECT_EQ(read_file(verbatim_root_ + L"\\out\\partnumber1.prt"), "part one");

    // An input whose long name is the other file's short stem: nothing is removed or delivered through it.
    write_file(verbatim_root_ + L"\\in\\" + alias_stem + L".nc", "alias");
    const std::string alias_input = text_from_path(fs::path(L"in\\" + alias_stem + L".nc"));
    // The run refuses with no draw rather than overwrite the other job's file through that alias.
    EXPECT_EQ(convert(alias_input, "out"), 0);
    EXPECT_EQ(log(), log_line("error ", messages::output_write_failed));
    EXPECT_EQ(read_file(other), "other job");
    // The same when the other file only comes while the job waits: the delivery checks again.
    ::DeleteFileW(other.c_str());
    // The job is called directly because convert's wait does nothing; here the wait recreates the
    // other file.
    run_conversion(
        {path_from_text(alias_input), path_from_text("out"), {}}, [] { return 6; },
        [&](std::chrono::milliseconds) { write_file(other, "late job"); }, out_,
        *real_disk(identity_trust::as_reported));
    EXPECT_EQ(log(), log_line("error ", messages::output_write_failed));
    // The late file keeps its content, so the refusal came at delivery, after the wait.
    EXPECT_EQ(read_file(other), "late job");
    // out holds no file under the alias stem's own long name.
    EXPECT_EQ(names_in(verbatim_root_ + L"\\out"),
              (std::vector<std::string>{"otherjobfile34866.prt", "partnumber1.prt"}));
}

TEST_F(windows_file_system, the_log_is_written_in_place_where_it_cannot_be_replaced) {
    const std::wstring path = verbatim_root_ + L"\\errmsg.log";
    // The earlier text is longer, so a write that did not truncate would leave its tail.
    write_file(path, "error a previous and longer message\r\n");
    // As the C runtime's fopen(..., "r") holds it: read and write sharing, no delete sharing.
    HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Status 0: the line went to the file, not to standard error.
    EXPECT_EQ(write_log("message"), 0);
    ::CloseHandle(reader);
    // The tail of the longer earlier text is gone, so the file was truncated.
    EXPECT_EQ(log(), "error message\r\n");
    // No staged or temporary name is left in the working folder.
    EXPECT_EQ(names_in(verbatim_root_), (std::vector<std::string>{"errmsg.log", "in", "out"}));
    // In place means never created.
    EXPECT_EQ(overwrite_in_place(verbatim_root_ + L"\\missing.log", "x"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(names_in(verbatim_root_), (std::vector<std::string>{"errmsg.log", "in", "out"}));
}

TEST_F(windows_file_system, read_only_files_go_as_stale_part_files_and_stay_as_errmsg_log) {
    write_file(verbatim_root_ + L"\\in\\a.nc", "input");
    const std::wstring stale = verbatim_root_ + L"\\out\\a.prt";
    write_file(stale, "stale");
    // A read-only stale part file is still replaced by the input.
    ASSERT_TRUE(::SetFileAttributesW(stale.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(convert("in\\a.nc", "out"), 1);
    EXPECT_EQ(read_file(stale), "input");
    // out holds just a.prt, so nothing was left aside after replacing the read-only entry.
    EXPECT_EQ(names_in(verbatim_root_ + L"\\out"), std::vector<std::string>{"a.prt"});
    // An old errmsg.log is replaced, and nothing else is left; a read-only one is left as it is.
    const std::wstring path = verbatim_root_ + L"\\errmsg.log";
    // The earlier and longer text must be replaced completely.
    write_file(path, "error an earlier and longer message\r\n");
    EXPECT_EQ(write_log("message"), 0);
    EXPECT_EQ(log(), "error message\r\n");
    // A read-only log cannot be written, so write_log falls back to standard error.
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    ::testing::internal::CaptureStderr();
    const int status = write_log("other");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Status 1 asks for the exit that reports the log went to standard error.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, "error other\n");  // read back in text mode
    // The read-only log keeps its earlier line.
    EXPECT_EQ(log(), "error message\r\n");
    EXPECT_EQ(names_in(verbatim_root_), (std::vector<std::string>{"errmsg.log", "in", "out"}));
}

// A process id that no process has: the system refuses it as it refuses every id of a process that is gone.
constexpr unsigned long gone_process = 0xFFFFFFFCUL;

// A hidden name as the run `process_id` makes it, with its mark.
std::wstring marked(unsigned long process_id, std::uint64_t random, const std::string& tail) {
    // hidden_name_text gives UTF-8, which u8path turns into the wide native name.
    return fs::u8path(hidden_name_text(process_id, random, tail)).native();
}

TEST_F(windows_file_system, a_dead_runs_leftovers_go_and_nothing_else_does) {
    HANDLE nobody = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, gone_process);
    // The test rests on the system refusing this id with ERROR_INVALID_PARAMETER, the same answer
    // a finished process's id gets.
    ASSERT_EQ(nobody, nullptr);
    ASSERT_EQ(::GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    const unsigned long live = ::GetCurrentProcessId();
    // A process that has ended while its caller still holds its handle, which keeps its id taken.
    std::wstring self(MAX_PATH, L'\0');
    // The test program's own path, so it can start a copy of itself.
    self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
    // The filter matches no test, so the copy ends at once.
    std::wstring command = L"\"" + self + L"\" --gtest_filter=none";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION ended{};
    ASSERT_TRUE(
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &ended));
    ::CloseHandle(ended.hThread);
    // Waits up to 60000 ms (60 s); the handle stays open until after the run, so the ended
    // process's id stays taken.
    ASSERT_EQ(::WaitForSingleObject(ended.hProcess, 60000), WAIT_OBJECT_0);
    const std::wstring steel_part = std::wstring(steel) + L".prt";
    enum class kind { file, read_only, folder };
    const struct {
        const char* what;
        std::wstring name;
        kind made;
        bool held;           // another handle holds it (read, write and delete sharing)
        // An empty after means the entry must be gone, "=" that it stays under its own name, and
        // any other name is where it must be restored.
        std::wstring after;  // its name after the run ("" removed)
    } cases[] = {
        {"a dead run's staged file", marked(gone_process, 1ULL << 32U, ".tmp"), kind::file, false, L""},
        {"another, a complete copy", marked(gone_process, 2ULL << 32U, ".tmp"), kind::file, false, L""},
        {"a staged file held open", marked(gone_process, 3ULL << 32U, ".tmp"), kind::file, true, L"="},
        {"a live run's staged file", marked(live, 4ULL << 32U, ".tmp"), kind::file, false, L"="},
        {"an ended run's, its handle still held", marked(ended.dwProcessId, 15ULL << 32U, ".tmp"), kind::file, false,
         L""},
        {"a staged name on a folder", marked(gone_process, 5ULL << 32U, ".tmp"), kind::folder, false, L"="},
        {"an entry held aside", marked(gone_process, 6ULL << 32U, "-b.prt.aside"), kind::file, false, L"b.prt"},
        {"one with a name outside ASCII", marked(gone_process, 7ULL << 32U, "-\xE9\x92\xA2.prt.aside"), kind::file,
         false, steel_part},
        {"a read-only one", marked(gone_process, 8ULL << 32U, "-e.PRT.aside"), kind::read_only, false, L"e.PRT"},
        {"one whose name another file took", marked(gone_process, 9ULL << 32U, "-c.prt.aside"), kind::file, false,
         L"="},
        {"one held open", marked(gone_process, 10ULL << 32U, "-d.prt.aside"), kind::file, true, L"="},
        {"a live run's", marked(live, 11ULL << 32U, "-f.prt.aside"), kind::file, false, L"="},
        {"the older form without a name", marked(gone_process, 12ULL << 32U, ".aside"), kind::file, false, L"="},
        {"a name that no part file has", marked(gone_process, 13ULL << 32U, "-g.txt.aside"), kind::file, false, L"="},
        {"a hidden name held aside", marked(gone_process, 14ULL << 32U, "-.prtconv-8-0011223344556677.tmp.aside"),
         kind::file, false, L"="},
        {"a user's look-alike", L".prtconv-1-0011223344556677.tmp", kind::file, false, L"="},
        {"another", L".prtconv-4242-0123456789abcdef.tmp", kind::file, false, L"="},
        {"a look-alike held aside", L".prtconv-8-0011223344556677-h.prt.aside", kind::file, false, L"="},
    };
    const std::wstring out = verbatim_root_ + L"\\out\\";
    // c.prt already exists, so the entry set aside as c.prt cannot return to that name and must
    // stay hidden.
    write_file(out + L"c.prt", "other");
    std::vector<HANDLE> held;
    for (const auto& c : cases) {
        if (c.made == kind::folder) {
            ASSERT_TRUE(::CreateDirectoryW((out + c.name).c_str(), nullptr)) << c.what;
            continue;
        }
        write_file(out + c.name, c.what);
        if (c.made == kind::read_only) {
            ASSERT_TRUE(::SetFileAttributesW((out + c.name).c_str(), FILE_ATTRIBUTE_READONLY));
        }
        // Held with read, write and delete sharing; the handles close only after the run.
        if (c.held)
            held.push_back(
                ::CreateFileW((out + c.name).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    write_file(verbatim_root_ + L"\\in\\a.nc", "input");
    // Converting into out makes the job sweep what runs left there.
    EXPECT_EQ(convert("in\\a.nc", "out"), 1);
    for (HANDLE handle : held) ::CloseHandle(handle);
    ::CloseHandle(ended.hProcess);
    // The new part file and the fixed c.prt are always expected.
    std::vector<std::string> expected{"a.prt", "c.prt"};
    for (const auto& c : cases) {
        if (c.after.empty()) continue;
        // An entry that stays keeps its own name; a restored one appears under its after name.
        const std::wstring name = c.after == L"=" ? c.name : c.after;
        expected.push_back(fs::path(name).u8string());
        // A folder has no content to compare.
        if (c.made != kind::folder) {
            EXPECT_EQ(read_file(out + name), c.what) << c.what;
        }
        if (c.made == kind::read_only) {
            // A restored read-only entry keeps that attribute.
            EXPECT_NE(::GetFileAttributesW((out + name).c_str()) & FILE_ATTRIBUTE_READONLY, 0U) << c.what;
        }
    }
    // Sorted the same way as names_in, so the lists compare in order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(verbatim_root_ + L"\\out"), expected);
    EXPECT_EQ(read_file(out + L"a.prt"), "input");
    EXPECT_EQ(read_file(out + L"c.prt"), "other");
    ::SetFileAttributesW((out + L"e.PRT").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(windows_file_system, the_log_sweeps_its_own_folder) {
    // The working folder is no output folder: errmsg.log's replacement settles what dead runs left there.
    const std::wstring staged = marked(gone_process, 1ULL << 32U, ".tmp");
    const std::wstring look_alike = L".prtconv-1-0011223344556677.tmp";
    write_file(verbatim_root_ + L"\\" + staged, "a dead run's");
    write_file(verbatim_root_ + L"\\" + look_alike, "the user's");
    EXPECT_EQ(write_log("message"), 0);
    EXPECT_EQ(log(), "error message\r\n");
    // The dead run's staged file is gone; the unmarked look-alike stays.
    EXPECT_EQ(names_in(verbatim_root_),
              (std::vector<std::string>{".prtconv-1-0011223344556677.tmp", "errmsg.log", "in", "out"}));
}

TEST_F(windows_file_system, a_read_only_inputs_other_name_goes_and_the_input_stays_read_only) {
    const std::wstring input = verbatim_root_ + L"\\in\\a.nc";
    const std::wstring stale = verbatim_root_ + L"\\out\\a.prt";
    for (const identity_trust trust : {identity_trust::as_reported, identity_trust::never}) {
        SCOPED_TRACE(trust == identity_trust::never ? "identities not trusted" : "identities trusted");
        // Each pass starts with a new input file.
        write_file(input, "input");
        // out\a.prt becomes another name of the input, so the two share data and attributes.
        ASSERT_TRUE(::CreateHardLinkW(stale.c_str(), input.c_str(), nullptr));
        // Setting read-only on the input makes the stale name read-only too, as they are one file.
        ASSERT_TRUE(::SetFileAttributesW(input.c_str(), FILE_ATTRIBUTE_READONLY));
        // Converting must remove the other name without changing the input.
        EXPECT_EQ(convert("in\\a.nc", "out", trust), 1);
        EXPECT_EQ(read_file(stale), "input");
        EXPECT_EQ(read_file(input), "input");
        // The input keeps read-only after the run.
        EXPECT_EQ(::GetFileAttributesW(input.c_str()) & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY});
        // The delivered part file is a new file without the input's attributes.
        EXPECT_EQ(::GetFileAttributesW(stale.c_str()) & FILE_ATTRIBUTE_READONLY, 0U);
        ::SetFileAttributesW(input.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(input.c_str());
        ::DeleteFileW(stale.c_str());
    }
}

TEST(windows_writes, a_write_that_takes_nothing_is_a_full_disk_and_short_ones_go_on) {
    int calls = 0;
    // Without the check, the loop would ask for ever; the fake gives up after a thousand calls.
    const auto takes_nothing = [&calls](const char*, DWORD, DWORD& written) {
        written = 0;
        return ++calls < 1000;
    };
    // A call that reports success yet takes no bytes ends the loop with ERROR_DISK_FULL.
    EXPECT_EQ(write_through(takes_nothing, "abc", 3), std::error_code(ERROR_DISK_FULL, std::system_category()));
    // That happens on the first such call, not after repeats.
    EXPECT_EQ(calls, 1);
    std::string taken;
    // Takes one byte per call, ignoring the size asked for.
    const auto one_at_a_time = [&taken](const char* data, DWORD, DWORD& written) {
        taken += *data;
        written = 1;
        return true;
    };
    // No error: three short writes carried the whole buffer in order.
    EXPECT_FALSE(write_through(one_at_a_time, "abc", 3));
    EXPECT_EQ(taken, "abc");
}

TEST_F(windows_file_system, the_log_lands_in_a_non_ascii_working_folder) {
    // ASSERT here so the file is not read if the line went to standard error.
    ASSERT_EQ(write_log("message"), 0);
    EXPECT_EQ(log(), "error message\r\n");
    EXPECT_EQ(names_in(verbatim_root_), (std::vector<std::string>{"errmsg.log", "in", "out"}));
}

TEST_F(windows_file_system, error_texts_are_the_systems_own_without_a_full_stop) {
    // Wine's texts in code page 936; ASCII and ideographic full stops (GBK A1 A3) are both dropped.
    EXPECT_EQ(error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())),
              "\xD5\xD2\xB2\xBB\xB5\xBD\xCE\xC4\xBC\xFE");  // 找不到文件
    // Each of these system codes must give a text without a trailing full stop, space or newline.
    for (const long code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                            ERROR_INVALID_PARAMETER, ERROR_DISK_FULL, ERROR_INVALID_NAME, ERROR_ALREADY_EXISTS,
                            ERROR_FILENAME_EXCED_RANGE, ERROR_NO_UNICODE_TRANSLATION}) {
        // The codes are listed as long and narrowed to the int that error_code takes.
        const std::string text = error_text(std::error_code(static_cast<int>(code), std::system_category()));
        ASSERT_GE(text.size(), 2U) << code;
        EXPECT_NE(text.back(), '.') << code;
        EXPECT_NE(text.back(), ' ') << code;
        EXPECT_NE(text.back(), '\n') << code;
        // The last two bytes must not be GBK's ideographic full stop.
        EXPECT_NE(text.substr(text.size() - 2), "\xA1\xA3") << code;
    }
    // A code outside the system category gives the standard library's text for it.
    EXPECT_EQ(error_text(std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory");
}

}  // namespace
}  // namespace prtconv
