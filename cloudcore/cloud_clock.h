#pragma once

#include <stop_token>

#include "cloudcore/cloud_types.h"

namespace tessarine {

// The time source of the cloud layer; tests inject their own so that no test waits.
class CloudClock {
public:
    virtual ~CloudClock() = default;
    virtual CloudDate now() = 0;
    // Waits that many seconds; a stop request ends the wait with CancellationError.
    virtual void sleep(double seconds, std::stop_token stop) = 0;
};

// Wall-clock now; sleeps on the boot-time clock, which keeps counting while
// the machine is suspended.
CloudClock& systemCloudClock();

}  // namespace tessarine
