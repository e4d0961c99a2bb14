#include "app/volumes/native/native_lifecycle_owner_processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// The process's arguments, NUL-separated as the kernel keeps them; empty when
// it is gone or unreadable.
std::string argumentsOf(const std::string& processFolder) {
    UniqueFd file(::open((processFolder + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return {};
    std::string arguments;
    char buffer[4096];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0 && arguments.size() < 65536;)
        arguments.append(buffer, static_cast<size_t>(got));
    return arguments;
}

}  // namespace

std::vector<pid_t> lifecycleOwnerProcessesOf(const std::string& requestText, uid_t user) {
    const std::string wanted = std::string("--retire-native-tvc") + '\0' + requestText + '\0';
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) != 0 || status.st_uid != user) continue;
        if (argumentsOf(entry.path().string()).find(wanted) != std::string::npos) found.push_back(pid);
    }
    return found;
}

}  // namespace tessarine
