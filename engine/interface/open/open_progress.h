#pragma once

#include <cstdint>

#include "engine/contracts/progress_actor.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

// The engine's progress receiver for one open: polls the caller's control for
// cancellation and notes what the engine said about the password.
class OpenProgress final : public cProgressActor {
public:
    enum Observed : uint32_t { none = 0, checking = 1, accepted = 2, rejected = 3 };

    explicit OpenProgress(const TVMTVCOpenControl* control) noexcept : control_(control) {}

    // True once the open is to stop.
    bool poll() noexcept;
    bool stopped() const noexcept { return stopped_; }
    Observed observed() const noexcept { return observed_; }

    bool step(bool flag) override;
    bool beginStage(const char* text, uint64_t w1 = 0, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) override;
    bool endStage(const char* text, uint64_t w1 = 0, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) override;
    int32_t notify(const char* text, int32_t value, int32_t total) override;
    void reserved6(uint64_t, uint64_t) override { poll(); }
    void cancel() override;

    // Host callbacks that forward the storage API's progress to this object.
    StorageProgressCallbacks callbacks() noexcept;

private:
    void countCandidate() noexcept;

    bool stopped_ = false;
    const TVMTVCOpenControl* control_;
    Observed observed_ = none;
};

}  // namespace tessarine::bridge
