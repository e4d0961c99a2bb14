#pragma once

// A link-time stand-in for the sector disk's engine calls: while a
// ScriptedSectorEngine is installed, opens by descriptor answer a disk over
// an image in memory, and its reads, writes, syncs and closes follow the
// script; otherwise the calls reach the real engine.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace raw_volume_test {

struct ScriptedSectorEngine {
    explicit ScriptedSectorEngine(uint64_t imageSize);
    ~ScriptedSectorEngine();
    ScriptedSectorEngine(const ScriptedSectorEngine&) = delete;
    ScriptedSectorEngine& operator=(const ScriptedSectorEngine&) = delete;

    // The geometry an open reports.
    TVMTVCProbeInfo info{};
    // Results of the calls ({0, 0}: success).
    TVMTVCResult openResult{0, 0};
    TVMTVCResult writeResult{0, 0};
    TVMTVCResult syncResult{0, 0};
    TVMTVCResult closeResult{0, 0};

    // The disk handle this script's opens answer.
    uintptr_t handle = 0;

    std::mutex mutex;
    std::vector<uint8_t> image;
    unsigned opens = 0, reads = 0, writes = 0, syncs = 0, closes = 0;

    unsigned count(unsigned ScriptedSectorEngine::*counter) {
        std::lock_guard lock(mutex);
        return this->*counter;
    }
};

}  // namespace raw_volume_test
