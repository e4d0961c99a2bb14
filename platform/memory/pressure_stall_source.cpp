#include "platform/memory/pressure_stall_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/dispatch/clock_deadline.h"
#include "platform/files/system_files.h"

namespace tessarine {
namespace {

constexpr double kThresholdPercent = 10.0;
// 150 ms of stall in a second; where the kernel wants a window of whole
// multiples of two seconds (a process without CAP_SYS_RESOURCE since 6.5),
// the same share of two seconds.
constexpr std::string_view kTriggerWindows[] = {" 150000 1000000", " 300000 2000000"};

// The avg10 of the line that begins with `kind` ("some" or "full").
std::optional<double> averageOf(std::string_view text, std::string_view kind) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(kind) || line.size() == kind.size() || line[kind.size()] != ' ') continue;
        constexpr std::string_view key = " avg10=";
        if (line.substr(kind.size(), key.size()) != key) return std::nullopt;
        const char* first = line.data() + kind.size() + key.size();
        const char* last = line.data() + line.size();
        double value = 0;
        const auto [next, error] = std::from_chars(first, last, value, std::chars_format::fixed);
        if (error != std::errc() || (next != last && *next != ' ') || !(value >= 0)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The whole file; none when it cannot be read.
std::optional<std::string> readText(const std::string& path) { return readSystemFile(path, SIZE_MAX); }

// A descriptor that carries one trigger of `kind` ("some" or "full"), in the
// first window the kernel takes; invalid when it refuses them all.
UniqueFd installTrigger(const std::string& path, std::string_view kind) {
    for (const std::string_view window : kTriggerWindows) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return {};
        // The kernel wants the terminating NUL with the text.
        const std::string text = std::string(kind) + std::string(window);
        if (::write(fd.get(), text.c_str(), text.size() + 1) >= 0) return fd;
    }
    return {};
}

}  // namespace

std::optional<MemoryPressureLevel> memoryPressureFromAverages(std::string_view text) {
    const std::optional<double> some = averageOf(text, "some");
    if (!some) return std::nullopt;
    const std::optional<double> full = averageOf(text, "full");
    if (full && *full >= kThresholdPercent) return MemoryPressureLevel::critical;
    if (*some >= kThresholdPercent) return MemoryPressureLevel::warning;
    return std::nullopt;
}

PressureStallMemorySource::PressureStallMemorySource(Settings settings, SerialQueue& queue)
    : MemoryPressureSource(queue), settings_(std::move(settings)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!stop_.valid()) return;
    if (settings_.useTriggers) {
        some_ = installTrigger(settings_.path, "some");
        if (some_.valid()) full_ = installTrigger(settings_.path, "full");
        if (some_.valid() && full_.valid()) {
            mode_ = Mode::triggers;
            monitor_ = std::thread([this] { watchTriggers(); });
            return;
        }
        some_.reset();
    }
    if (!readText(settings_.path)) return;
    mode_ = Mode::polling;
    monitor_ = std::thread([this] { pollAverages(); });
}

PressureStallMemorySource::~PressureStallMemorySource() {
    if (!monitor_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(stop_.get(), &one, sizeof one);
    monitor_.join();
}

void PressureStallMemorySource::watchTriggers() {
    for (;;) {
        pollfd waits[3] = {{stop_.get(), POLLIN, 0}, {some_.get(), POLLPRI, 0}, {full_.get(), POLLPRI, 0}};
        const int ready = ::poll(waits, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || waits[0].revents != 0) return;
        // POLLERR: the kernel took the monitor away; the averages remain.
        if ((waits[1].revents | waits[2].revents) & (POLLERR | POLLNVAL)) {
            pollAverages();
            return;
        }
        if (waits[2].revents & POLLPRI)
            publish(MemoryPressureLevel::critical);
        else if (waits[1].revents & POLLPRI)
            publish(MemoryPressureLevel::warning);
    }
}

void PressureStallMemorySource::pollAverages() {
    for (;;) {
        ClockDeadline deadline(settings_.clock, settings_.pollInterval);
        while (!deadline.passed()) {
            pollfd waits[2] = {{stop_.get(), POLLIN, 0}, {deadline.wakeDescriptor(), POLLIN, 0}};
            const int ready = ::poll(waits, 2, deadline.pollMilliseconds());
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && waits[0].revents != 0) return;
        }
        // A file that cannot be read this time may read the next.
        if (const std::optional<std::string> text = readText(settings_.path))
            if (const std::optional<MemoryPressureLevel> level = memoryPressureFromAverages(*text)) publish(*level);
    }
}

}  // namespace tessarine
