#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "guard/events/guard_event_source.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine::testing {

// A file-event source driven by the test: each delivered message runs the
// handler on the source's own callback thread, as a kernel source would, and
// the answer the handler gave comes back.
class SimulatedGuardEventSource final : public GuardEventSource {
public:
    struct Answer {
        int responses = 0;  // exactly one for a permission message, none for a notification
        std::optional<bool> allowed;
        std::optional<uint32_t> flags;
    };

    explicit SimulatedGuardEventSource(GuardEventSourceCapabilities capabilities = {true, true, true})
        : capabilities_(capabilities) {}

    GuardEventSourceCapabilities capabilities() const override { return capabilities_; }
    bool connect(Handler handler, std::string&) override {
        std::lock_guard hold(lock_);
        handler_ = std::move(handler);
        return true;
    }
    uint32_t answerPermission(const GuardEventMessage&, bool allow) override {
        ++answer_.responses;
        answer_.allowed = allow;
        return respondResult_;
    }
    uint32_t answerOpen(const GuardEventMessage&, uint32_t flags) override {
        ++answer_.responses;
        answer_.flags = flags;
        return respondResult_;
    }

    // What the next response calls answer (a failed response when not success).
    void setRespondResult(uint32_t result) { respondResult_ = result; }

    // Deliveries are serialised as the callback thread serialises them.
    Answer deliver(const GuardEventMessage& message) {
        std::lock_guard hold(lock_);
        Answer answer;
        callback_.sync([&] {
            answer_ = {};
            if (handler_) handler_(message);
            answer = answer_;
        });
        return answer;
    }
    bool isCallbackThread() const noexcept { return callback_.isCurrent(); }

private:
    GuardEventSourceCapabilities capabilities_;
    std::mutex lock_;
    Handler handler_;
    std::atomic<uint32_t> respondResult_{guard_event::kRespondSuccess};
    Answer answer_;  // touched on the callback thread only
    SerialQueue callback_{"simulated file-event callback"};
};

}  // namespace tessarine::testing
