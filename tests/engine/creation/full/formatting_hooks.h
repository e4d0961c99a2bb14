#pragma once

// Link-time hooks around two engine calls of formatted creation and the
// loop attachment of its image (the test executable wraps them). While a
// FormattingHooks is installed, the initialisation counts the image bytes it
// copies (those read after the free map was taken and before the last check)
// and may act before it starts, the disk open may change the geometry it
// reports, and every image attached is recorded and may be acted on once its
// device exists; otherwise all three reach the real calls unchanged.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::creation_test {

struct FormattingHooks {
    FormattingHooks();
    ~FormattingHooks();
    FormattingHooks(const FormattingHooks&) = delete;
    FormattingHooks& operator=(const FormattingHooks&) = delete;

    std::function<void(const TVMTVCReadOnlyIO&)> beforeInitialization;
    std::function<void(TVMTVCProbeInfo&)> afterDiskOpen;
    std::function<void(const std::string& device)> afterAttach;
    // The paths of the images attached, in order.
    std::vector<std::string> attachedImages;
    uint64_t copiedBytes = 0;
    int initializations = 0;

    // Internal: the phase of the running initialisation.
    const TVMTVCReadOnlyIO* source = nullptr;
    int verifications = 0;
};

}  // namespace tessarine::creation_test
