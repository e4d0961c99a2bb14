#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>

#include "app/runtime/main_actor.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine::testing {

// One text for an error that tests compare: its domain, code and description.
inline std::string errorLabel(const std::exception& error) {
    if (dynamic_cast<const CancellationError*>(&error)) return "cancelled";
    if (const auto* described = dynamic_cast<const Error*>(&error)) {
        return described->errorDomain() + "#" + std::to_string(described->errorCode()) + ": " +
               described->description();
    }
    return std::string("other: ") + error.what();
}
inline std::string errorLabel(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return errorLabel(error);
    } catch (...) {
        return "unknown";
    }
}
inline std::string posixLabel(int code) { return errorLabel(PlatformError::posix(code)); }

// Runs one local mount; "mounted" or the label of its error.
inline QCoro::Task<std::string> attemptLocalMount(VolumeManager& manager, LocalMountRequest request) {
    try {
        co_await manager.mountLocalStorage(std::move(request));
        co_return "mounted";
    } catch (...) {
        co_return errorLabel(std::current_exception());
    }
}

inline LocalMountRequest localMountRequest(const std::string& path, bool readOnly = false) {
    LocalMountRequest request;
    request.url = StorageURL::fileURL(path);
    request.path = path;
    request.password = "pw";
    request.readOnly = readOnly;
    return request;
}

// A source as the fake's default vets it: the path and the flag asked for,
// one identity, size and times.
inline StorageSourceAccess fakeSource(const StorageURL& url, bool readOnly) {
    StorageSourceAccess source;
    source.path = url.path();
    source.readOnly = readOnly;
    source.identity = {7, 42, 1000, 5};
    source.size = 1 << 20;
    source.modificationSeconds = 2000;
    source.modificationNanoseconds = 6;
    source.changeSeconds = 3000;
    source.changeNanoseconds = 7;
    return source;
}

inline StorageGuardMountLease testLease() {
    StorageGuardMountLease lease;
    lease.lease = randomUuid();
    return lease;
}

// A folder bound onto another for the test's life; skipped without root.
class BindMount {
public:
    BindMount(const std::string& from, const std::string& to) : to_(to) {
        if (::geteuid() != 0) return;
        std::filesystem::create_directories(to);
        mounted_ = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) ::umount2(to_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const noexcept { return mounted_; }

private:
    std::string to_;
    bool mounted_ = false;
};

}  // namespace tessarine::testing
