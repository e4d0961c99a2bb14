/*
 * Works out seek targets for channels that keep their own position, in unsigned arithmetic with
 * the range checks done by hand.
 */
#include "engine/container/channels/host_io.h"

#include "engine/crypto/base/engine_log.h"

int64_t host_channel_seek(uint64_t size, uint64_t position, int64_t offset, int mode) {
    uint64_t base;
    switch (mode) {
        case 0:
            base = 0;
            break;
        case 1:
            base = position;
            break;
        case 2:
            base = size;
            break;
        default:
            ENGINE_LOG_ERROR("Invalid seek mode %d", mode);
            return -1;
    }
    // Adding 1 before negating keeps INT64_MIN in range. From base 5, offset -5 gives 4 and passes
    // with target 0, while -6 gives 5 and is refused.
    if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) >= base) {
        ENGINE_LOG_ERROR("Invalid seek offset %lld", (long long)offset);
        return -1;
    }
    uint64_t target = base + static_cast<uint64_t>(offset);
    if (offset > 0 && target < base) target = size;  // overflow: past any end
    if (target > size) target = size;
    return static_cast<int64_t>(target);
}
