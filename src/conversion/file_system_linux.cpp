// Linux side of the conversion's disk access: staged files renamed into place, signal cleanup, identity checks.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "conversion/copy_linux.hpp"
#include "conversion/file_system.hpp"

namespace prtconv {

namespace fs = std::filesystem;

const bool file_name_ends_at_colon = false;
const std::string_view text_line_end = "\n";

fs::path path_from_text(const std::string& text) { return {text}; }
std::string text_from_path(const fs::path& path) { return path.native(); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

bool same_file(const fs::path& a, const fs::path& b, std::error_code& ec) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    ec.clear();
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The temporary file being written, for the signal handler: a fixed buffer, as the handler may
// only call async-signal-safe functions.
char staged_path[4096];
volatile sig_atomic_t staged_path_set = 0;
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[std::size(cleanup_signals)];

extern "C" void remove_staged_file_and_die(int signal_number) {
    if (staged_path_set != 0) ::unlink(staged_path);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with the default action once this handler returns
}

// Owns the temporary file beside a target until it is renamed onto the target: removes it on
// every other way out, including SIGINT, SIGTERM and SIGHUP.
class staged_file {
public:
    explicit staged_file(const fs::path& target) : target_(target) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            unsigned char random[8] = {};
            if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                std::memset(random, attempt, sizeof random);
            char name[64];
            std::snprintf(name, sizeof name, ".prtconv-%ld-%02x%02x%02x%02x%02x%02x%02x%02x.tmp",
                          static_cast<long>(::getpid()), random[0], random[1], random[2], random[3], random[4],
                          random[5], random[6], random[7]);
            path_ = folder / name;
            if (path_.native().size() >= sizeof staged_path) {
                error_ = std::make_error_code(std::errc::filename_too_long);
                return;
            }
            arm();
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                error_ = last_error();
                disarm();
                if (error_ != std::errc::file_exists) return;
            }
        }
        if (fd_ >= 0) error_.clear();
    }

    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    ~staged_file() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && armed_) ::unlink(path_.c_str());
        disarm();
    }

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::error_code& error() const { return error_; }

    // Stable storage first, then the rename, then the folder entry itself.
    std::error_code commit() {
        if (::fsync(fd_) != 0) return last_error();
        const int closing = fd_;
        fd_ = -1;
        if (::close(closing) != 0) return last_error();
        if (::rename(path_.c_str(), target_.c_str()) != 0) return last_error();
        committed_ = true;
        disarm();
        const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
        const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd >= 0) {
            ::fsync(folder_fd);  // best effort: the file is already complete under its name
            ::close(folder_fd);
        }
        return {};
    }

private:
    void arm() {
        std::memcpy(staged_path, path_.c_str(), path_.native().size() + 1);
        staged_path_set = 1;
        if (armed_) return;
        armed_ = true;
        for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
            struct sigaction action {};
            action.sa_handler = remove_staged_file_and_die;
            sigemptyset(&action.sa_mask);
            for (int s : cleanup_signals) sigaddset(&action.sa_mask, s);
            ::sigaction(cleanup_signals[i], nullptr, &previous_actions[i]);
            // A signal the caller chose to ignore stays ignored.
            if (previous_actions[i].sa_handler != SIG_IGN) ::sigaction(cleanup_signals[i], &action, nullptr);
        }
    }

    void disarm() {
        if (!armed_) return;
        for (std::size_t i = 0; i < std::size(cleanup_signals); ++i)
            ::sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
        staged_path_set = 0;
        armed_ = false;
    }

    fs::path target_;
    fs::path path_;
    int fd_ = -1;
    bool armed_ = false;
    bool committed_ = false;
    std::error_code error_;
};

}  // namespace

delivery_outcome deliver_copy(const std::string& input_text, const fs::path& target) {
    const int in_fd = ::open(input_text.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return {fault::input, last_error()};
    delivery_outcome outcome;
    {
        staged_file staged(target);
        if (staged.error()) {
            outcome = {fault::output, staged.error()};
        } else {
            const copy_outcome copied = copy_contents(in_fd, staged.fd());
            if (copied.where != fault::none) {
                outcome = {copied.where, copied.cause};
            } else if (const std::error_code ec = staged.commit()) {
                outcome = {fault::output, ec};
            }
        }
    }
    ::close(in_fd);
    return outcome;
}

std::error_code deliver_bytes(const fs::path& target, std::string_view bytes) {
    staged_file staged(target);
    if (staged.error()) return staged.error();
    std::error_code ec;
    if (!write_all(staged.fd(), bytes.data(), bytes.size(), nullptr, ec)) return ec;
    return staged.commit();
}

}  // namespace prtconv
