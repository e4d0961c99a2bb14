#include "guard/runtime/call_as_requester.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace tessarine {

int callAsRequester(const StorageGuardPeerCredentials& requester, const std::function<int()>& call) {
    if (requester.uid == 0) return EPERM;
    int result = EPERM;
    // Raw system calls: the C library's setgroups would change every thread.
    std::thread([&] {
        const std::vector<gid_t> groups(requester.groups.begin(), requester.groups.end());
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
        ::syscall(SYS_setfsgid, requester.gid);
        ::syscall(SYS_setfsuid, requester.uid);
        // Each answers the id before the call: asked twice, the second tells whether the first took.
        if (uint32_t(::syscall(SYS_setfsgid, requester.gid)) != requester.gid ||
            uint32_t(::syscall(SYS_setfsuid, requester.uid)) != requester.uid)
            return;
        result = call();
    }).join();
    return result;
}

}  // namespace tessarine
