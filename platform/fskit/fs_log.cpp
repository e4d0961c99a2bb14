/*
 * Sends each line to the unified log at once and hands a stamped copy to one serial queue, which
 * keeps the lines in order and appends them to the file. The first queued line opens the file
 * through openFsLogFile. Stamps are taken before queueing, so they tell when a line was logged,
 * not when it was written. Lines still queued at exit may be lost unless fsLogDrain runs first.
 */
#include "platform/fskit/fs_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/dispatch/serial_queue.h"
#include "platform/files/user_folders.h"
#include "platform/fskit/fs_log_file.h"
#include "platform/log/unified_log.h"

namespace tessarine::fskit {
namespace {

constexpr std::string_view kSubsystem = "com.ombrix.tessarinemount";
constexpr std::string_view kCategory = "fs";

// Made once and never released: lines may be logged until the process ends.
SerialQueue& fileQueue() {
    static SerialQueue* queue = new SerialQueue("com.ombrix.tessarinemount.debuglog");
    return *queue;
}

// Creates each missing directory of `path` with mode 0700.
void makeDirectories(const std::string& path) {
    // Starts past the leading slash: "/a/b" makes "/a", then "/a/b" once find answers npos.
    // Failures are passed over, as an existing directory fails too; a missing one shows in the
    // later open.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (!prefix.empty()) mkdir(prefix.c_str(), 0700);
        if (slash == std::string::npos) break;
    }
}

std::string timeStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return text;
}

void appendToFile(std::string_view message) {
    std::string line = timeStamp() + " [" + std::to_string(getpid()) + "] ";
    line.append(message);
    line += '\n';
    fileQueue().async([line = std::move(line)] { writeFsLogLine(line); });
}

}  // namespace

int openFsLogFile() {
    const char* setting = std::getenv("TESSARINEFS_FILE_LOG");
    if (setting && std::string_view(setting) == "0") return -1;
    std::string path = fsLogFilePath();
    if (path.empty()) return -1;  // no home: no file log
    makeDirectories(path.substr(0, path.rfind('/')));
    // O_APPEND sends each write to the end of the file, even with several processes logging, and
    // O_NOFOLLOW fails on a symbolic link as last component.
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool fsDebugLogRequested() {
    const char* setting = std::getenv("TESSARINEFS_DEBUG_LOG");
    return setting && std::string_view(setting) == "1";
}

std::string fsLogFilePath() {
    const std::string state = userStateDirectory();
    return state.empty() ? std::string() : state + "/TessarineFS.log";
}

void fsLog(std::string_view message) {
    unifiedLog(kSubsystem, kCategory, LogLevel::info, message);
    appendToFile(message);
}

void fsDebugLog(std::string_view message) {
    if (!fsDebugLogEnabled()) return;
    unifiedLog(kSubsystem, kCategory, LogLevel::debug, message);
    appendToFile(message);
}

void fsLogDrain() { fileQueue().drain(); }

}  // namespace tessarine::fskit
