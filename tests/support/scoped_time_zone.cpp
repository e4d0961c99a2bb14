/*
 * Changes TZ and calls tzset after each change, so that the C library rereads it.
 */
#include "tests/support/scoped_time_zone.h"

#include <time.h>

namespace tessarine::testing {

ScopedTimeZone::ScopedTimeZone(const char* zone) : environment_(std::in_place, "TZ", zone) { ::tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
    environment_.reset();
    ::tzset();
}

}  // namespace tessarine::testing
