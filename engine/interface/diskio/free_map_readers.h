#pragma once

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

// The free-space maps of file-system images are read by storage creation,
// which stands above this interface; it installs its readers before it
// initialises a disk. Until then an initialisation is refused (ENOTSUP).
struct FreeMapReaders {
    int32_t (*map)(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map) = nullptr;
    void (*release)(TVMTVCFreeMap* map) = nullptr;
};

void installFreeMapReaders(FreeMapReaders readers) noexcept;
FreeMapReaders installedFreeMapReaders() noexcept;

}  // namespace tessarine::bridge
