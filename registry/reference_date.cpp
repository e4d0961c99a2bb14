#include "registry/reference_date.h"

#include <time.h>

namespace tessarine {

ReferenceDate ReferenceDate::now() noexcept {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return fromUnix(double(time.tv_sec) + double(time.tv_nsec) / 1e9);
}

}  // namespace tessarine
