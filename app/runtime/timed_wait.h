#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <stop_token>

#include "app/runtime/clock.h"

namespace tessarine {

// A wait whose stop is its owner's, not its caller's (the volume manager's
// every timed wait), so that tests run it without real delays.
class TimedWait {
public:
    virtual ~TimedWait() = default;
    // Suspends for `duration`, or less when stopped; never an error.
    virtual QCoro::Task<> sleep(Clock::Duration duration) = 0;
};

// Real time on a LiveClock of its own; a stop requested on `stop` ends every
// pending and later sleep at once.
class LiveTimedWait final : public TimedWait {
public:
    explicit LiveTimedWait(std::stop_token stop);
    QCoro::Task<> sleep(Clock::Duration duration) override;

private:
    std::shared_ptr<LiveClock> clock_;
    std::stop_token stop_;
};

}  // namespace tessarine
