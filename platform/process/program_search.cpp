#include "platform/process/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tessarine {
namespace {

bool isRunnableProgram(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> programOnPath(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (name.front() == '/' && isRunnableProgram(path)) return path;
        return std::nullopt;
    }
    const char* variable = std::getenv("PATH");
    const std::string_view searchPath = variable ? variable : "";
    for (size_t start = 0; start <= searchPath.size();) {
        size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        const std::string_view folder = searchPath.substr(start, end - start);
        // A relative entry would depend on the working folder: skipped.
        if (!folder.empty() && folder.front() == '/') {
            std::string path = std::string(folder) + "/" + std::string(name);
            if (isRunnableProgram(path)) return path;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace tessarine
