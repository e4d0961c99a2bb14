#pragma once

// A link-time stand-in for a few engine calls (the test executable wraps
// them): while a FakeEngine is installed they answer as the test scripts
// them, otherwise they reach the real engine.

#include <functional>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::testing {

struct FakeEngine {
    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    std::function<TVMTVCResult(const TVMTVCReadOnlyIO*, TVMTVCDisk**, TVMTVCProbeInfo*)> openSource;
    std::function<TVMTVCResult(int fd, TVMTVCDisk**, TVMTVCProbeInfo*)> openDescriptor;
    std::function<TVMTVCResult(TVMTVCDisk**)> close;
    std::function<TVMTVCResult(TVMTVCDisk*)> sync;
};

// A handle value the fake hands out; never dereferenced.
inline TVMTVCDisk* fakeDiskHandle() { return reinterpret_cast<TVMTVCDisk*>(uintptr_t(0x5EC7)); }

}  // namespace tessarine::testing
