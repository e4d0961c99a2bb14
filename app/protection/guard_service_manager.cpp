/*
 * Learns the state of a systemd unit, and asks for it to change, by running systemctl and the
 * service binary and reading what they print. Queries go through one checked path that turns a
 * launch failure, a timeout, a non-zero exit or an unreadable answer into a PlatformError. Two
 * calls report differently: activation hands back the raw status, and the comparison of binaries
 * answers "unknown" when it cannot look. No state is kept between calls beyond the configuration,
 * so each answer is a fresh look.
 */
#include "app/protection/guard_service_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/platform_error.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

// showUnit looks up these same names in the answer; a name dropped here makes each of its calls
// throw.
constexpr const char* kUnitProperties = "LoadState,UnitFileState,ActiveState,MainPID";

// A program that did not answer as asked: its output, if any, goes along.
[[noreturn]] void programFailed(const ProcessResult& result) {
    // EIO covers whatever is neither a launch failure nor a timeout, including an ordinary
    // non-zero exit.
    int code = EIO;
    if (result.status == ProcessResult::kLaunchFailed) code = ENOEXEC;
    if (result.status == ProcessResult::kTimedOut) code = ETIMEDOUT;
    throw PlatformError(kPOSIXErrorDomain, code, result.output.empty() ? std::nullopt : std::optional(result.output));
}

ProcessResult runChecked(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::duration<double> timeout) {
    ProcessResult result = runProcess(path, arguments, timeout);
    if (result.status != 0) programFailed(result);
    return result;
}

// Splits each line at its first '=', so a value may itself contain '='. Lines without one are
// skipped, and the first of two equal names wins.
std::map<std::string, std::string, std::less<>> propertyLines(std::string_view text) {
    std::map<std::string, std::string, std::less<>> properties;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos)
            properties.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
        // The last line may lack its line feed; there is then nothing left to remove.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return properties;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// A masked unit counts as installed here, though enabledAndActive refuses it.
bool GuardServiceUnit::installed() const { return !loadState.empty() && loadState != "not-found"; }

bool GuardServiceUnit::enabledAndActive() const {
    const bool enabled = unitFileState == "enabled" || unitFileState == "enabled-runtime";
    // A unit that is reloading its configuration is still running.
    const bool active = activeState == "active" || activeState == "reloading";
    return loadState == "loaded" && enabled && active;
}

bool ServiceManager::running() const {
    struct stat info {};
    return ::stat(configuration_.systemdRuntimeDirectory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

GuardServiceUnit ServiceManager::showUnit() const {
    const ProcessResult result = runChecked(
        configuration_.systemctl, {"show", configuration_.unit, "-p", kUnitProperties}, configuration_.timeout);
    const auto properties = propertyLines(result.output);
    const auto load = properties.find("LoadState");
    const auto file = properties.find("UnitFileState");
    const auto active = properties.find("ActiveState");
    const auto pid = properties.find("MainPID");
    // A property that is present but empty is accepted here, as UnitFileState is for a unit that
    // was not found; only an absent one fails.
    if (load == properties.end() || file == properties.end() || active == properties.end() || pid == properties.end())
        programFailed(ProcessResult{int32_t(EIO), result.output});
    GuardServiceUnit unit{load->second, file->second, active->second, 0};
    const std::string& number = pid->second;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), unit.mainPID);
    // The whole value must be a number: "812" passes, while "812x" stops the parse early and is
    // refused. 0 passes and means that no process runs.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() || unit.mainPID < 0)
        programFailed(ProcessResult{int32_t(EIO), result.output});
    return unit;
}

StorageGuardVersion ServiceManager::installedVersion() const {
    const ProcessResult result = runChecked(configuration_.guardExecutable, {"--version"}, configuration_.timeout);
    auto version = parseStorageGuardVersionLine(result.output);
    if (!version) programFailed(ProcessResult{int32_t(EIO), result.output});
    return std::move(*version);
}

RunningGuardBinary ServiceManager::runningBinary(int64_t pid) const {
    // showUnit gives 0 when the unit has no process, so its mainPID can be passed on unchecked.
    if (pid <= 0) return RunningGuardBinary::unknown;
    struct stat running {};
    struct stat installed {};
    // stat follows the exe link to the file the process was started from, even after another file
    // took its path. A replaced binary therefore shows as a different inode.
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) return RunningGuardBinary::unknown;
    if (::stat(configuration_.guardExecutable.c_str(), &installed) != 0) return RunningGuardBinary::unknown;
    return sameFile(running, installed) ? RunningGuardBinary::installed : RunningGuardBinary::stale;
}

int ServiceManager::activate(bool firstInstall) const {
    const std::vector<std::string> arguments = firstInstall
                                                   ? std::vector<std::string>{"enable", "--now", configuration_.unit}
                                                   : std::vector<std::string>{"restart", configuration_.unit};
    // The longer time limit leaves a person time to answer the administrator prompt. A failure
    // comes back as a status and is not thrown.
    return runProcess(configuration_.systemctl, arguments, configuration_.requestTimeout).status;
}

}  // namespace tessarine
