/*
 * Takes a mount down by system call or by fusermount3, then waits for its host if one serves it.
 * The steps run in order and the first failure ends the call, with the step telling which of the
 * error fields applies.
 */
#include "platform/disks/host_unmount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fskit/host.h"

namespace tessarine {

std::optional<HostUnmountFailure> unmountAndWaitForHost(const std::string& mountPoint,
                                                        const HostUnmountOptions& options) {
    using Step = HostUnmountFailure::Step;
    if (::geteuid() == 0 || !options.fuse) {
        if (::umount2(mountPoint.c_str(), options.lazy ? MNT_FORCE | MNT_DETACH : 0) != 0)
            return HostUnmountFailure{Step::unmount, errno, {}};
    } else {
        std::vector<std::string> arguments = {"-u"};
        if (options.lazy) arguments.push_back("-z");
        // The "--" keeps a mount point that starts with a dash from being read as an option.
        arguments.insert(arguments.end(), {"--", mountPoint});
        ProcessResult result = options.runTool
                                   ? options.runTool(options.fusermount, arguments)
                                   : runProcess(options.fusermount, arguments, std::chrono::duration<double>(15));
        if (result.status != 0) return HostUnmountFailure{Step::tool, 0, std::move(result)};
    }
    if (!options.served || options.lazy) return std::nullopt;
    std::chrono::milliseconds wait = options.hostWait;
    if (options.hostDeadline) {
        // The deadline replaces hostWait. With 10 s allowed and 3 s already spent, 7000 ms remain;
        // a deadline in the past gives 0 rather than a negative wait.
        const auto left = *options.hostDeadline - std::chrono::steady_clock::now();
        wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
    }
    // By now the unmount itself has succeeded, so this failure means only that the host was still
    // there when the wait ended.
    if (!fskit::waitForHostExit(mountPoint, wait)) return HostUnmountFailure{Step::host, ETIMEDOUT, {}};
    return std::nullopt;
}

}  // namespace tessarine
