#pragma once

// flock(1) holding a lock file in another process for as long as the holder
// lives, as another program of the system would.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/shell_command.h"

namespace tessarine::testing {

class FlockHolder {
public:
    // Whether flock(1) can be run here.
    static bool available() {
        int found = 0;
        run("command -v flock", &found);
        return found == 0;
    }

    // Returns once flock(1) holds `lockFile` (made when missing); held()
    // answers false when it never came to hold it.
    explicit FlockHolder(const std::string& lockFile) {
        int release[2];
        int ready[2];
        if (::pipe2(release, O_CLOEXEC) != 0) return;
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(release[0]);
            ::close(release[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // The shell says so once flock(1) has the lock, and keeps it
            // until its standard input closes.
            ::dup2(release[0], STDIN_FILENO);
            ::dup2(ready[1], STDOUT_FILENO);
            ::execlp("flock", "flock", lockFile.c_str(), "sh", "-c", "echo; cat > /dev/null", nullptr);
            ::_exit(127);
        }
        ::close(release[0]);
        ::close(ready[1]);
        release_ = release[1];
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~FlockHolder() { stop(); }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

    bool held() const noexcept { return held_; }
    // Lets the lock go and waits for flock(1); answers its wait status.
    int stop() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        int status = -1;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace tessarine::testing
