#pragma once

// Memory pressure from the kernel's pressure stall information: two triggers
// ("some 150000 1000000" for warning, "full 150000 1000000" for critical,
// 150 ms of stall in any second; "300000 2000000" where the kernel wants a
// window of whole two seconds, as it does of a process without
// CAP_SYS_RESOURCE since 6.5) watched for POLLPRI on one thread; where the
// kernel refuses a trigger (before 6.5 it refuses such a process any), a poll
// of the ten-second averages instead.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/dispatch/monotonic_clock.h"
#include "platform/files/unique_fd.h"
#include "platform/memory/memory_pressure.h"

namespace tessarine {

// The level that the file's ten-second averages show: critical when "full"
// is at least 10 %, warning when "some" is, none below or for text that is
// not the file's format.
std::optional<MemoryPressureLevel> memoryPressureFromAverages(std::string_view text);

class PressureStallMemorySource final : public MemoryPressureSource {
public:
    struct Settings {
        std::string path = "/proc/pressure/memory";
        bool useTriggers = true;
        std::chrono::nanoseconds pollInterval = std::chrono::seconds(2);
        std::shared_ptr<MonotonicClock> clock = MonotonicClock::system();
    };
    enum class Mode { triggers, polling, unavailable };

    explicit PressureStallMemorySource(Settings settings, SerialQueue& queue = utilityQueue());
    ~PressureStallMemorySource() override;  // stops and joins the monitor

    // Triggers when the kernel took both; polling when the file reads but a
    // trigger was refused (or not wanted); unavailable without the file.
    Mode mode() const noexcept { return mode_; }

private:
    void watchTriggers();
    void pollAverages();

    Settings settings_;
    Mode mode_ = Mode::unavailable;
    UniqueFd some_;
    UniqueFd full_;
    UniqueFd stop_;  // an eventfd written by the destructor
    std::thread monitor_;
};

}  // namespace tessarine
