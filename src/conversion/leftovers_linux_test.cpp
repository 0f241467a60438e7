// The Linux sweep of dead runs' hidden files: which entries it removes, gives back or leaves, and the live run's lock.
#include "conversion/leftovers_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "conversion/hidden_name.hpp"
#include "conversion/leftovers.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

const std::string tag = hidden_name_text(4242, 0x0123456789abcdefULL, "");

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every entry of a folder: a file's content, "->target" for a link, "/" for a folder.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (entry.is_symlink())
            entries[name] = "->" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "/";
        else
            entries[name] = read_file(entry.path());
    }
    return entries;
}

// A file this test holds locked, as a live run holds its hidden files.
int hold(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
}

class leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("prtconv-leftovers-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(out());
        fs::create_directories(work());
    }
    void TearDown() override {
        for (const int fd : held_) ::close(fd);
        fs::remove_all(dir_);
    }
    [[nodiscard]] fs::path out() const { return dir_ / "out"; }
    [[nodiscard]] fs::path work() const { return dir_ / "work"; }
    void sweep() {
        for (const auto& folder : {out(), work()}) {
            std::error_code ec;
            sweep_leftovers(open_folder(folder, ec));
        }
    }

    fs::path dir_;
    std::vector<int> held_;
};

TEST_F(leftovers, dead_runs_files_go_and_held_aside_entries_get_their_names_back) {
    const std::string tmp = std::string(tag) + ".tmp";
    const std::string aside = std::string(tag) + "-job.prt.aside";
    const std::string nameless = std::string(tag) + ".aside";
    struct case_row {
        const char* what;
        std::map<std::string, std::string> before;  // "->x" a link, "/" a folder, else a file's content
        bool held;                                  // the hidden entry is locked by a live run
        std::map<std::string, std::string> after;
    };
    const case_row cases[] = {
        {"a dead run's temporary file", {{tmp, "part"}}, false, {}},
        {"a live run's temporary file", {{tmp, "part"}}, true, {{tmp, "part"}}},
        {"an entry held aside by a dead run", {{aside, "stale"}}, false, {{"job.prt", "stale"}}},
        {"an entry held aside by a live run", {{aside, "stale"}}, true, {{aside, "stale"}}},
        {"an entry held aside whose name was taken since",
         {{aside, "stale"}, {"job.prt", "new"}},
         false,
         {{aside, "stale"}, {"job.prt", "new"}}},
        {"an entry held aside in the older form, without its name",
         {{nameless, "stale"}},
         false,
         {{nameless, "stale"}}},
        {"a link held aside (only a file carries a lock)", {{aside, "->job.nc"}}, false, {{aside, "->job.nc"}}},
        {"a folder with a hidden name", {{tmp, "/"}}, false, {{tmp, "/"}}},
        {"names that only look alike",
         {{".prtconv-4242-0123456789ABCDEF.tmp", "x"},
          {".prtconv-4242-0123456789abcde.tmp", "x"},
          {".prtconv--0123456789abcdef.tmp", "x"},
          {".prtconv-4242-0123456789abcdef.tmp.prt", "x"},
          {"prtconv-4242-0123456789abcdef.tmp", "x"},
          {std::string(tag) + "-.aside", "x"},
          {std::string(tag) + "-...aside", "x"},
          {std::string(tag) + "-job.prt.aside.bak", "x"}},
         false,
         {{".prtconv-4242-0123456789ABCDEF.tmp", "x"},
          {".prtconv-4242-0123456789abcde.tmp", "x"},
          {".prtconv--0123456789abcdef.tmp", "x"},
          {".prtconv-4242-0123456789abcdef.tmp.prt", "x"},
          {"prtconv-4242-0123456789abcdef.tmp", "x"},
          {std::string(tag) + "-.aside", "x"},
          {std::string(tag) + "-...aside", "x"},
          {std::string(tag) + "-job.prt.aside.bak", "x"}}},
    };
    for (const auto& row : cases) {
        for (const auto& folder : {out(), work()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            for (const auto& [name, content] : row.before) {
                if (content.rfind("->", 0) == 0)
                    fs::create_symlink(content.substr(2), folder / name);
                else if (content == "/")
                    fs::create_directory(folder / name);
                else
                    write_file(folder / name, content);
            }
            if (row.held) held_.push_back(hold(folder / row.before.begin()->first));
            sweep();
            EXPECT_EQ(listing(folder), row.after) << row.what << " in " << folder.filename();
            for (const int fd : held_) ::close(fd);
            held_.clear();
        }
    }
}

TEST_F(leftovers, a_named_file_is_held_from_its_creation_and_given_up_where_a_sweep_had_it_first) {
    const fs::path name = out() / (std::string(tag) + ".tmp");
    const int folder_fd = ::open(out().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto create = [&] {
        return ::openat(folder_fd, name.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    };

    // Held: a sweep leaves it.
    const int live = hold_as_live(create(), folder_fd, name.filename().c_str());
    ASSERT_GE(live, 0);
    sweep();
    EXPECT_TRUE(fs::exists(name));
    ::close(live);

    // A sweep holds its lock (it is about to remove it): another name must be tried.
    fs::remove(name);
    int fd = create();
    const int sweeping = hold(name);
    errno = 0;
    EXPECT_EQ(hold_as_live(fd, folder_fd, name.filename().c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    ::close(sweeping);

    // A sweep had it and let it go: the name is gone, so is the file.
    fs::remove(name);
    fd = create();
    fs::remove(name);
    errno = 0;
    EXPECT_EQ(hold_as_live(fd, folder_fd, name.filename().c_str()), -1);
    EXPECT_EQ(errno, EEXIST);

    // A failed creation is passed on as it is.
    errno = ENOSPC;
    EXPECT_EQ(hold_as_live(-1, folder_fd, name.filename().c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(folder_fd);
}

TEST_F(leftovers, an_unnamed_file_is_held_before_it_gets_a_hidden_name) {
    const int folder_fd = ::open(out().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = hold_as_live(::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644), folder_fd, nullptr);
    if (fd < 0) GTEST_SKIP() << "no unnamed files in " << out();
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    const std::string hidden = std::string(tag) + ".tmp";
    ASSERT_EQ(::linkat(AT_FDCWD, proc_path.c_str(), folder_fd, hidden.c_str(), AT_SYMLINK_FOLLOW), 0);
    sweep();
    EXPECT_TRUE(fs::exists(out() / hidden));
    ::close(fd);
    sweep();
    EXPECT_FALSE(fs::exists(out() / hidden));
    ::close(folder_fd);
}

}  // namespace
}  // namespace prtconv
