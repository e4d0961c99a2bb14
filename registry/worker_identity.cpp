#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/platform_error.h"
#include "platform/files/system_files.h"
#include "platform/thread/main_thread.h"
#include "registry/hand_over_records.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {
namespace {

// What /proc tells of one process.
struct ProcessFacts {
    int32_t processID = 0;
    uint64_t startTicks = 0;
    uint32_t realUserID = 0;
    friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// A whole small /proc file, or none when the process is gone.
std::optional<std::string> readProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return std::nullopt;
        throw PlatformError::posix(errno);
    }
    std::string text;
    const bool read = readToEnd(fd, text, 1u << 20);
    const int error = errno;
    ::close(fd);
    if (read) return text;
    // A process that exits while its files are read.
    if (error == ESRCH) return std::nullopt;
    throw PlatformError::posix(error);
}

template <class T>
T number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) throw PlatformError::posix(EIO);
    return value;
}

// Field `index` (1-based, as proc(5) counts) of a stat line. The command
// name (field 2) is in parentheses and may itself hold spaces and ")".
std::string_view statField(std::string_view stat, size_t index) {
    if (index == 1) return stat.substr(0, stat.find(' '));
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) throw PlatformError::posix(EIO);
    std::string_view rest = stat.substr(close + 1);
    size_t field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (++field == index) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
    throw PlatformError::posix(EIO);
}

std::optional<ProcessFacts> readFacts(int32_t processID) {
    const std::string folder = "/proc/" + std::to_string(processID);
    const auto stat = readProcFile(folder + "/stat");
    if (!stat) return std::nullopt;
    const auto status = readProcFile(folder + "/status");
    if (!status) return std::nullopt;

    ProcessFacts facts;
    facts.processID = number<int32_t>(statField(*stat, 1));
    facts.startTicks = number<uint64_t>(statField(*stat, 22));
    // "Uid:" real, effective, saved and file-system user ids.
    const size_t line = status->find("\nUid:");
    if (line == std::string::npos) throw PlatformError::posix(EIO);
    std::string_view uids = std::string_view(*status).substr(line + 5);
    uids = uids.substr(0, uids.find('\n'));
    while (!uids.empty() && (uids.front() == '\t' || uids.front() == ' ')) uids.remove_prefix(1);
    facts.realUserID = number<uint32_t>(uids.substr(0, uids.find_first_of("\t ")));
    return facts;
}

uint64_t bootTime() {
    const auto stat = readProcFile("/proc/stat");
    if (!stat) throw PlatformError::posix(EIO);
    const size_t line = stat->find("\nbtime ");
    if (line == std::string::npos) throw PlatformError::posix(EIO);
    std::string_view value = std::string_view(*stat).substr(line + 7);
    return number<uint64_t>(value.substr(0, value.find('\n')));
}

}  // namespace

std::optional<SectorProbeWorkerIdentity> SectorProbeWorkerIdentity::forProcess(int32_t processID) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    if (processID < 1) throw PlatformError::posix(EINVAL);

    // Read twice: a process that exits and whose id is reused in between
    // reads differently, and is then taken as gone.
    const auto first = readFacts(processID);
    if (!first) return std::nullopt;
    const uint64_t boot = bootTime();
    const auto second = readFacts(processID);
    if (!second || !(*second == *first)) return std::nullopt;
    if (first->processID != processID) throw PlatformError::posix(ESTALE);

    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) throw PlatformError::posix(EIO);
    const uint64_t hz = uint64_t(ticksPerSecond);

    SectorProbeWorkerIdentity identity;
    identity.processID = processID;
    identity.owner = first->realUserID;
    identity.bootSessionUUID = SectorProbeRegistry::currentBootSessionUUID();
    identity.startedSeconds = boot + first->startTicks / hz;
    identity.startedMicroseconds = (first->startTicks % hz) * 1'000'000 / hz;
    if (identity.startedSeconds == 0 || identity.startedMicroseconds > 999'999) throw PlatformError::posix(ESTALE);
    return identity;
}

SectorProbeWorkerIdentity SectorProbeWorkerIdentity::forCurrentProcess() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    // A running process's start time and boot never change: a claim reads
    // them once instead of five /proc files each time.
    static std::mutex lock;
    static std::optional<SectorProbeWorkerIdentity> known;
    const int32_t self = int32_t(getpid());
    {
        std::lock_guard guard(lock);
        if (known && known->processID == self) {
            auto identity = *known;
            identity.owner = uint32_t(getuid());
            return identity;
        }
    }
    auto identity = forProcess(self);
    // This process cannot be gone while it asks.
    if (!identity) throw PlatformError::posix(ESTALE);
    {
        std::lock_guard guard(lock);
        known = identity;
    }
    identity->owner = uint32_t(getuid());
    return *identity;
}

}  // namespace tessarine
