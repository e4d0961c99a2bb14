#pragma once

// A link-time stand-in for the engine's hidden-part calls (the test
// executable wraps them): while a FakeHiddenEngine is installed they record
// their arguments and answer as the test scripts them, otherwise they reach
// the real engine.

#include <functional>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::creation_test {

struct HiddenEngineCall {
    std::string function;
    std::vector<std::string> passwords;  // the named records, then the protected ones
    size_t protectingCount = 0;
    bool protectingKeysGiven = false;
    bool controlGiven = false;
    uint64_t size = 0;
    size_t randomCount = 0;
    bool imageGiven = false;
    uint64_t imageLength = 0;
    int scratchFd = -1;
    bool scratchWasNameless = false;
    size_t publicKeyCount = 0;
};

struct FakeHiddenEngine {
    FakeHiddenEngine();
    ~FakeHiddenEngine();
    FakeHiddenEngine(const FakeHiddenEngine&) = delete;
    FakeHiddenEngine& operator=(const FakeHiddenEngine&) = delete;

    TVMTVCResult answer{0, 0};
    TVMTVCHiddenCreationInfo filled{};
    // Runs inside the creation call, with the image record the engine got.
    std::function<void(const TVMTVCReadOnlyIO*, const TVMTVCOpenControl*)> duringCreation;
    std::vector<HiddenEngineCall> calls;
};

}  // namespace tessarine::creation_test
