#pragma once

// A system user made for a test and removed afterwards.

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tests/support/loop_mount.h"

namespace tessarine::testing {

// One system user of this process's own, without a home or a shell; gone
// when the object goes. The account files may be locked by another process
// for a moment: each step is tried again.
class LocalUser {
public:
    explicit LocalUser(const std::string& name) : name_(name) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (runProgram({"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                            "--no-user-group", name_}) == 0)
                break;
            ::usleep(100'000);
        }
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            made_ = true;
        }
    }
    ~LocalUser() {
        if (!made_) return;
        // Whatever still runs as the user would keep the account busy.
        runProgram({"pkill", "-KILL", "-u", std::to_string(uid_)});
        for (int attempt = 0; attempt < 50 && runProgram({"userdel", name_}) != 0; ++attempt) ::usleep(100'000);
    }
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;

    bool made() const { return made_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace tessarine::testing
