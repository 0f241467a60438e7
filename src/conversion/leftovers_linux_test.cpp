// The Linux sweep of dead runs' hidden files: which entries it removes, gives back or leaves, the live run's lock,
// and the marker without which a local folder is not even listed.
#include "conversion/leftovers_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/hidden_name.hpp"
#include "conversion/leftovers.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every entry of a folder but the marker: a file's content, "->target" for a link, "/" for a folder.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name == hidden_name_text(0, 0, ".pending")) continue;
        if (entry.is_symlink())
            entries[name] = "->" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "/";
        else
            entries[name] = read_file(entry.path());
    }
    return entries;
}

// The id of a process that has just ended: its files are a dead run's.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("prtconv-leftovers-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        folder_.reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A run that named something here and died: its marker stays behind, held by nobody.
    void announce() { write_file(dir_ / hidden_name_text(0, 0, ".pending"), "+"); }
    void sweep() { sweep_folder(folder_.get()); }
    [[nodiscard]] bool marker_there() const { return fs::exists(dir_ / hidden_name_text(0, 0, ".pending")); }

    fs::path dir_;
    unique_fd folder_;
};

TEST_F(leftovers, dead_runs_files_go_and_held_aside_entries_get_their_names_back) {
    const auto dead = static_cast<unsigned long>(ended_process());
    const auto live = static_cast<unsigned long>(::getpid());
    const std::string tmp = hidden_name_text(dead, 1ULL << 40U, ".tmp");
    const std::string aside = hidden_name_text(dead, 2ULL << 40U, "-job.prt.aside");
    const std::string live_tmp = hidden_name_text(live, 3ULL << 40U, ".tmp");
    const std::string look_alike = ".prtconv-" + std::to_string(dead) + "-0011223344556677";
    struct case_row {
        const char* what;
        std::map<std::string, std::string> before;  // "->x" a link, "=x" a second name of x, "/" a folder, else content
        bool held;                                  // the first entry is locked by a live run
        std::map<std::string, std::string> after;
    };
    const case_row cases[] = {
        {"a dead run's temporary file", {{tmp, "part"}}, false, {}},
        {"a dead run's temporary file, still locked", {{tmp, "part"}}, true, {{tmp, "part"}}},
        {"a live process's file, not locked", {{live_tmp, "part"}}, false, {{live_tmp, "part"}}},
        {"an entry held aside by a dead run", {{aside, "stale"}}, false, {{"job.prt", "stale"}}},
        {"an entry held aside, still locked", {{aside, "stale"}}, true, {{aside, "stale"}}},
        {"a link held aside by a dead run", {{aside, "->job.nc"}}, false, {{"job.prt", "->job.nc"}}},
        {"an entry held aside whose name was taken since",
         {{aside, "stale"}, {"job.prt", "new"}},
         false,
         {{aside, "stale"}, {"job.prt", "new"}}},
        {"a folder with a hidden name", {{tmp, "/"}}, false, {{tmp, "/"}}},
        {"an aside that is a second name of the file back under its name (a run died between link and unlink)",
         {{aside, "=job.prt"}, {"job.prt", "stale"}},
         false,
         {{"job.prt", "stale"}}},
        {"a user's look-alikes without the mark",
         {{look_alike + ".tmp", "mine"}, {look_alike + "-job.prt.aside", "mine"}},
         false,
         {{look_alike + ".tmp", "mine"}, {look_alike + "-job.prt.aside", "mine"}}},
        {"an aside of a name no part file has",
         {{hidden_name_text(dead, 4ULL << 40U, "-" + tmp + ".aside"), "x"}},
         false,
         {{hidden_name_text(dead, 4ULL << 40U, "-" + tmp + ".aside"), "x"}}},
    };
    for (const auto& row : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        folder_.reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (const auto& [name, content] : row.before) {
            if (content.rfind("->", 0) == 0)
                fs::create_symlink(content.substr(2), dir_ / name);
            else if (content.rfind('=', 0) == 0)
                continue;  // made below, as a second name
            else if (content == "/")
                fs::create_directory(dir_ / name);
            else
                write_file(dir_ / name, content);
        }
        for (const auto& [name, content] : row.before)
            if (content.rfind('=', 0) == 0) fs::create_hard_link(dir_ / content.substr(1), dir_ / name);
        unique_fd held;
        if (row.held) {
            held.reset(::open((dir_ / row.before.begin()->first).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        }
        announce();
        sweep();
        EXPECT_EQ(listing(dir_), row.after) << row.what;
        // The marker stays as long as anything hidden is left to look at again.
        const bool hidden_left = std::any_of(row.after.begin(), row.after.end(),
                                             [](const auto& entry) { return read_hidden_name(entry.first).has_value(); });
        EXPECT_EQ(marker_there(), hidden_left) << row.what;
    }
}

TEST_F(leftovers, a_local_folder_is_listed_only_when_announced_and_not_while_a_run_names_something) {
    if (!promises_of_fd(folder_.get()).announces_leftovers) GTEST_SKIP() << dir_ << " is not on a local kernel file system";
    const std::string tmp = hidden_name_text(static_cast<unsigned long>(ended_process()), 5ULL << 40U, ".tmp");
    write_file(dir_ / tmp, "part");
    sweep();
    EXPECT_TRUE(fs::exists(dir_ / tmp)) << "swept without a marker";
    {
        // The only announcer removes its marker when done, without a look at the folder.
        const announcement alone(folder_.get(), promises_of_fd(folder_.get()));
        ASSERT_TRUE(alone);
        EXPECT_TRUE(marker_there());
    }
    EXPECT_FALSE(marker_there());
    EXPECT_TRUE(fs::exists(dir_ / tmp));
    announce();
    {
        // A live run in the middle of naming something holds the marker: nothing is touched meanwhile.
        const announcement naming(folder_.get(), promises_of_fd(folder_.get()));
        ASSERT_TRUE(naming);
        sweep();
        EXPECT_TRUE(fs::exists(dir_ / tmp));
        EXPECT_TRUE(marker_there());
    }
    // It was not the only announcer: it sweeps once done.
    EXPECT_FALSE(fs::exists(dir_ / tmp));
    EXPECT_FALSE(marker_there());
}

TEST_F(leftovers, a_named_file_is_held_from_its_creation_and_given_up_where_a_sweep_had_it_first) {
    const std::string name = hidden_name_text(static_cast<unsigned long>(::getpid()), 6ULL << 40U, ".tmp");
    const auto create = [&] { return ::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); };
    const auto hold = [&] {
        const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return unique_fd(fd);
    };

    // A sweep holds its lock (it is about to remove it): another name must be tried.
    int fd = create();
    unique_fd sweeping = hold();
    errno = 0;
    EXPECT_EQ(hold_as_live(fd, folder_.get(), name.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    sweeping.reset();

    // A sweep had it and let it go: the name is gone, so is the file.
    fs::remove(dir_ / name);
    fd = create();
    fs::remove(dir_ / name);
    errno = 0;
    EXPECT_EQ(hold_as_live(fd, folder_.get(), name.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);

    // Held: the lock is this run's.
    const unique_fd live(hold_as_live(create(), folder_.get(), name.c_str()));
    ASSERT_TRUE(live);
    const unique_fd other(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    // A failed creation is passed on as it is.
    errno = ENOSPC;
    EXPECT_EQ(hold_as_live(-1, folder_.get(), name.c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(leftovers, a_write_only_entry_is_locked_too) {
    write_file(dir_ / "job.prt", "stale");
    fs::permissions(dir_ / "job.prt", fs::perms::owner_write);
    // As root every open succeeds; the fault suite makes the same run as an ordinary user.
    const unique_fd fd = open_to_lock(folder_.get(), "job.prt");
    ASSERT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(leftover_decision, one_row_per_branch) {
    using f = leftover_facts;
    const auto facts = [](std::initializer_list<bool leftover_facts::*> flags) {
        leftover_facts set;
        for (const auto flag : flags) set.*flag = true;
        return set;
    };
    constexpr bool staged = true;
    const struct {
        const char* what;
        leftover_facts facts;
        bool staged;
        leftover_step expected;
    } cases[] = {
        {"a user's look-alike", facts({&f::holdable, &f::maker_gone}), staged, leftover_step::leave},
        {"held by a live run", facts({&f::marked, &f::holdable, &f::held, &f::maker_gone}), staged, leftover_step::leave},
        {"not held, its maker may live (or live elsewhere)", facts({&f::marked, &f::holdable}), staged, leftover_step::leave},
        {"a dead run's staged file", facts({&f::marked, &f::holdable, &f::maker_gone}), staged, leftover_step::remove},
        {"a dead run's aside", facts({&f::marked, &f::holdable, &f::maker_gone}), !staged, leftover_step::give_back},
        {"a dead run's link aside, nothing to hold", facts({&f::marked, &f::maker_gone}), !staged, leftover_step::give_back},
        {"a link aside whose maker may live", facts({&f::marked}), !staged, leftover_step::leave},
        {"a hold that cannot be had is no hold", facts({&f::marked, &f::held, &f::maker_gone}), !staged, leftover_step::give_back},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_leftover(c.facts, c.staged), c.expected) << c.what;
}

TEST(volume_promises, by_file_system) {
    constexpr long ext4 = 0xEF53;
    constexpr long overlay = 0x794c7630;
    constexpr long fuse = 0x65735546;
    constexpr long nfs = 0x6969;
    constexpr long pipe = 0x50495045;
    const struct {
        const char* what;
        volume_promises got;
        bool identities, shows_others, only_here, no_replace, announces;
    } cases[] = {
        {"ext4", promises_of(ext4, {}, {}), true, false, true, true, true},
        {"an overlay", promises_of(overlay, {}, {}), true, true, true, true, true},
        {"a pipe", promises_of(pipe, {}, {}), true, false, true, false, false},
        {"exFAT over a block device", promises_of(fuse, "fuseblk", "/dev/loop0"), false, false, true, false, false},
        {"FAT in an image", promises_of(fuse, "fuse.fusefat", "fusefat"), false, false, true, false, false},
        {"a bindfs mirror", promises_of(fuse, "fuse", "/srv/src"), false, true, true, false, false},
        {"sshfs", promises_of(fuse, "fuse.sshfs", "host:/srv"), false, true, false, false, false},
        {"NFS", promises_of(nfs, {}, {}), false, true, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.keeps_identities, c.identities) << c.what;
        EXPECT_EQ(c.got.shows_others, c.shows_others) << c.what;
        EXPECT_EQ(c.got.only_this_machine, c.only_here) << c.what;
        EXPECT_EQ(c.got.renames_without_replacing, c.no_replace) << c.what;
        EXPECT_EQ(c.got.announces_leftovers, c.announces) << c.what;
    }
}

}  // namespace
}  // namespace prtconv
