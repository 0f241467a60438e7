// Windows disk access: code-page paths, non-ASCII working folders, file identity.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

// 钢 (steel) in GBK and in UTF-16.
constexpr const char* steel_gbk = "\xB8\xD6";
constexpr const wchar_t* steel = L"\u94A2";

class windows_file_system : public ::testing::Test {
protected:
    void SetUp() override {
        if (::GetACP() != 936)
            GTEST_SKIP() << "needs the Chinese code page 936 (run with LC_ALL=zh_CN.UTF-8 under Wine)";
        previous_ = fs::current_path();
        root_ = fs::temp_directory_path() /
                (std::wstring(L"prtconv-") + steel + L"-" + std::to_wstring(::GetCurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_ / L"out");
        fs::current_path(root_);
    }
    void TearDown() override {
        if (previous_.empty()) return;
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    fs::path previous_;
    fs::path root_;
};

TEST_F(windows_file_system, command_line_text_is_read_in_the_active_code_page) {
    EXPECT_EQ(path_from_text(std::string(steel_gbk) + ".nc").filename().wstring(), std::wstring(steel) + L".nc");
    EXPECT_EQ(text_from_path(fs::path(std::wstring(steel) + L".prt")), std::string(steel_gbk) + ".prt");

    std::ofstream(fs::path(std::wstring(steel) + L".nc"), std::ios::binary) << "G0";
    std::ostringstream out;
    EXPECT_EQ(run_conversion(
                  std::string(steel_gbk) + ".nc", "out", [] { return 6; }, [](std::chrono::milliseconds) {}, out),
              0);
    EXPECT_EQ(out.str(), "file copied !\nrandom check 6 !\n");
    EXPECT_TRUE(fs::exists(fs::path(L"out") / (std::wstring(steel) + L".prt")));
}

TEST_F(windows_file_system, the_log_lands_in_a_non_ascii_working_folder) {
    ASSERT_EQ(write_error_log("message", true), 0);
    std::ifstream log(root_ / L"errmsg.log", std::ios::binary);
    std::ostringstream content;
    content << log.rdbuf();
    EXPECT_EQ(content.str(), "error message\r\n");
}

TEST_F(windows_file_system, identity_is_the_volume_and_file_index) {
    std::ofstream("a.nc") << "a";
    std::ofstream("b.nc") << "a";
    ASSERT_TRUE(::CreateHardLinkW(L"link.nc", L"a.nc", nullptr));
    std::error_code ec;
    EXPECT_TRUE(same_file("a.nc", "link.nc", ec));
    EXPECT_TRUE(same_file("a.nc", "out/../a.nc", ec));
    EXPECT_FALSE(same_file("a.nc", "b.nc", ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(same_file("a.nc", "missing.nc", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(same_file("missing.nc", "a.nc", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace prtconv
