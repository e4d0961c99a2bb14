/*
 * Reads a whole run of sectors into secure memory in run, then serves the wanted bytes from it in
 * copyRead, which refuses unless run succeeded.
 */
#include "engine/contracts/sector_run_read.h"

#include <cstring>
#include <limits>

void cSectorRunRead::run() noexcept {
    if (!run_.volume) return;
    const uint64_t bytes = run_.sectors * run_.volume->getSectorSize();
    // Dividing back detects a wrapped product: 2^55 sectors of 512 bytes would give 0. Testing
    // sectors first avoids dividing by zero.
    read_ = run_.sectors > 0 && bytes / run_.sectors == run_.volume->getSectorSize() &&
            bytes <= uint64_t(std::numeric_limits<int32_t>::max()) && sectors_.allocate(int32_t(bytes)) &&
            run_.volume->readSectorsUnlocked(run_.sector, sectors_.data(), run_.sectors) == 0;
}

bool cSectorRunRead::copyRead(void* buffer, uint32_t length) noexcept {
    if (!read_ || uint64_t{run_.offset} + length > uint64_t(sectors_.length())) return false;
    if (length > 0) std::memcpy(buffer, sectors_.data() + run_.offset, length);
    return true;
}
