/*
 * Keeps the installed free-map readers under a mutex and hands them out by value, so map and
 * release come from the same installation.
 */
#include "engine/interface/diskio/free_map_readers.h"

#include <mutex>

namespace tessarine::bridge {
namespace {

std::mutex freeMapReadersLock;
FreeMapReaders installedReaders;

}  // namespace

void installFreeMapReaders(FreeMapReaders installed) noexcept {
    std::lock_guard guard(freeMapReadersLock);
    installedReaders = installed;
}

FreeMapReaders installedFreeMapReaders() noexcept {
    std::lock_guard guard(freeMapReadersLock);
    return installedReaders;
}

}  // namespace tessarine::bridge
