#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace tessarine::testing {

// While it lives, no new descriptor can be opened (EMFILE): the soft limit
// sits at the lowest free number. Descriptors already open keep working.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = ::dup(0);
        if (lowest >= 0) ::close(lowest);
        rlimit limited = saved_;
        limited.rlim_cur = lowest >= 0 ? static_cast<rlim_t>(lowest) : 0;
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

private:
    rlimit saved_{};
};

}  // namespace tessarine::testing
