#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/fskit/file_system.h"

namespace tessarine::fskit {

class FuseAdapter;

// Exit statuses of the host.
inline constexpr int kHostExitOK = 0;
inline constexpr int kHostExitFailedBeforeMount = 1;
inline constexpr int kHostExitUsage = 2;
inline constexpr int kHostExitFailedAfterUnmount = 3;

// What the host serves and how it runs. The executables fill it in main;
// tests run the same host in-process.
struct HostEnvironment {
    // The file-system module; asked once per run.
    std::function<FileSystemRef()> makeFileSystem;
    // The host is the whole process (executables): SIGTERM, SIGINT and SIGHUP
    // end the mount (the handlers are process-wide), and the mount point's
    // lock is let go only as the process ends, so that whoever waits for the
    // host finds it gone.
    bool ownsProcess = true;
    // Where probe, check and format print their lines (standard output when empty).
    std::function<void(const std::string&)> printLine;
    // At most this many directory entries per enumeration call (0: as many as fit).
    unsigned maxEntriesPerEnumeration = 0;
    // Called once the volume is mounted and the ready line is written, and
    // after the adapter let go of everything, before deactivation.
    std::function<void(FuseAdapter&)> onMounted;
    std::function<void(FuseAdapter&)> onShutDown;
};

// Runs one verb: "probe SOURCE", "mount [-o OPTS] [-r] [-f] SOURCE MOUNTPOINT
// [--ready-fd N] [--source-fd N]", "check SOURCE", "format ...". In place of
// SOURCE (and --source-fd), "--image FILE" serves a regular file read-only as
// a block device. Module calls
// run on the serial queue "com.ombrix.tessarinemount.fs.resources", kernel
// requests on the loop's workers. Answers the exit status.
int runHost(const std::vector<std::string>& arguments, const HostEnvironment& environment);

// The lock a host holds while it serves `mountPoint` (canonical):
// <runtime directory>/hosts/<escaped mount point>.lock.
std::string hostLockPath(const std::string& mountPoint);
// Waits until no host holds the lock of `mountPoint`; false on time-out.
bool waitForHostExit(const std::string& mountPoint, std::chrono::milliseconds timeout);

// The text a mount option value carries for the host's JSON lines.
std::string readyLine(const Result<std::string>& mountPoint);

}  // namespace tessarine::fskit
