#pragma once

// The local time zone for one scope, for tests of local-time conversions.

#include <optional>

#include "tests/support/scoped_environment.h"

namespace tessarine::testing {

// TZ set to `zone` and the C library told; both put back at the end.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // Put back before the library reads TZ again.
    std::optional<ScopedEnvironment> environment_;
};

}  // namespace tessarine::testing
