#pragma once

// Folders, mounts and coroutine runs for the tests of the live system
// operations. Mounts are undone by their destructors, also when a test fails.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <sys/mount.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "tests/support/temporary_folder.h"

namespace system_test {

// A fresh folder, removed with what is in it (never across a mount).
class Folder : public tessarine::testing::TemporaryFolder {
public:
    explicit Folder(const char* prefix = "/tmp/tessarine-system-XXXXXX") : TemporaryFolder(prefix) {}
    std::string sub(const std::string& name) const { return file(name); }
};

inline std::string rootSkipReason() {
    if (::geteuid() != 0) return "needs root to mount";
    return {};
}

// A mount made with mount(2), detached by the destructor.
class KernelMount {
public:
    KernelMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                const char* data = nullptr)
        : target_(target) {
        mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, data) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    static KernelMount bind(const std::string& source, const std::string& target) {
        return KernelMount(source, target, nullptr, MS_BIND);
    }
    static KernelMount tmpfs(const std::string& target, const char* data = "size=1m") {
        return KernelMount("tmpfs", target, "tmpfs", 0, data);
    }
    KernelMount(KernelMount&& other) noexcept
        : target_(std::move(other.target_)), mounted_(other.mounted_), error_(other.error_) {
        other.mounted_ = false;
    }
    ~KernelMount() { unmount(); }
    void unmount() {
        if (mounted_ && ::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string target_;
    bool mounted_ = false;
    int error_ = 0;
};

// Runs a task on the main actor's event loop to its end; its value, or the
// exception it threw rethrown.
template <typename T>
T runTask(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto started = runner();
    for (int turn = 0; turn < 2000000 && !done; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!done) throw std::runtime_error("the task did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

// The POSIX code a PlatformError-throwing call threw, or 0.
template <typename Call>
int posixCodeOf(Call call) {
    try {
        call();
    } catch (const tessarine::Error& error) {
        return error.errorCode();
    }
    return 0;
}

}  // namespace system_test
