#pragma once

// /dev/fuse as Debian leaves it (0666), so that users can mount through
// fusermount3, shared by every test run on the machine: each holder leaves a
// file named by its pid in /run/lock/tessarine-fuse-device, the first one
// records the mode it found there, and the last live one to go puts that mode
// back. Turns are taken with a flock on the folder's lock file. The
// acceptance script (tests/acceptance/main_job.sh) holds it the same way.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tessarine::testing {

class OpenFuseDevice {
public:
    OpenFuseDevice() {
        const Turn turn;
        struct stat status {};
        if (!turn.held() || ::stat(kDevice, &status) != 0) return;
        const mode_t found = status.st_mode & 07777;
        ::mkdir(kFolder, 0755);
        if (!recordedMode()) std::ofstream(modeFile()) << std::oct << found << "\n";
        if ((found & 0666) != 0666 && ::chmod(kDevice, found | 0666) != 0) return;
        holder_ = std::string(kFolder) + "/holder." + std::to_string(::getpid()) + "." + std::to_string(next()++);
        std::ofstream(holder_).flush();
    }
    ~OpenFuseDevice() {
        if (holder_.empty()) return;
        const Turn turn;
        ::unlink(holder_.c_str());
        if (anotherHolderLives()) return;
        if (const std::optional<mode_t> mode = recordedMode()) ::chmod(kDevice, *mode);
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(kFolder, ignored))
            std::filesystem::remove(entry.path(), ignored);
    }
    OpenFuseDevice(const OpenFuseDevice&) = delete;
    OpenFuseDevice& operator=(const OpenFuseDevice&) = delete;

    bool usable() const { return !holder_.empty(); }

private:
    static constexpr const char* kDevice = "/dev/fuse";
    static constexpr const char* kFolder = "/run/lock/tessarine-fuse-device";
    static constexpr const char* kLock = "/run/lock/tessarine-fuse-device.lock";

    // The machine-wide turn, held for the scope.
    class Turn {
    public:
        Turn() {
            ::mkdir("/run/lock", 0755);
            fd_ = ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        ~Turn() {
            if (fd_ >= 0) ::close(fd_);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        bool held() const { return fd_ >= 0; }

    private:
        int fd_ = -1;
    };

    static std::atomic<int>& next() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::string modeFile() { return std::string(kFolder) + "/mode"; }
    static std::optional<mode_t> recordedMode() {
        std::ifstream in(modeFile());
        unsigned mode = 0;
        if (!(in >> std::oct >> mode) || mode > 07777) return std::nullopt;
        return mode_t(mode);
    }
    // A holder whose process still runs; a crashed holder's file is not one.
    static bool anotherHolderLives() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(kFolder, ignored)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("holder.")) continue;
            const pid_t pid = pid_t(std::atol(name.c_str() + 7));
            if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) return true;
        }
        return false;
    }

    std::string holder_;
};

}  // namespace tessarine::testing
