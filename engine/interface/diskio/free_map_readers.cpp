#include "engine/interface/diskio/free_map_readers.h"

#include <mutex>

namespace tessarine::bridge {
namespace {

std::mutex readersLock;
FreeMapReaders readers;

}  // namespace

void installFreeMapReaders(FreeMapReaders installed) noexcept {
    std::lock_guard guard(readersLock);
    readers = installed;
}

FreeMapReaders installedFreeMapReaders() noexcept {
    std::lock_guard guard(readersLock);
    return readers;
}

}  // namespace tessarine::bridge
