#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/values/uuid.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// The cancellation token of a long open or initialisation, shared between
// threads; lent to the engine as a TVMTVCOpenControl for one call at a time.
class TVCSectorOpenCancellation {
public:
    TVCSectorOpenCancellation(Uuid diagnosticID, bool requireUnmarkedReadOnly,
                              std::optional<std::string> ownedBusyMark);
    // `shouldCancel` is a further source of cancellation, asked without the lock
    // held and from any thread.
    TVCSectorOpenCancellation(Uuid diagnosticID, std::function<bool()> shouldCancel);

    TVCSectorOpenCancellation(const TVCSectorOpenCancellation&) = delete;
    TVCSectorOpenCancellation& operator=(const TVCSectorOpenCancellation&) = delete;

    // Cannot be undone.
    void cancel();
    bool isCancelled() const;

    const Uuid& diagnosticID() const noexcept { return diagnosticID_; }
    bool requireUnmarkedReadOnly() const noexcept { return requireUnmarkedReadOnly_; }
    const std::optional<std::string>& ownedBusyMark() const noexcept { return ownedBusyMark_; }

    // Calls `body` with this token laid out as the C record; the record and its
    // texts live only during the call.
    template <class Body>
    decltype(auto) withBorrowedControl(Body&& body) const {
        std::string idText = diagnosticID_.text();
        TVMTVCOpenControl control{const_cast<TVCSectorOpenCancellation*>(this), &controlShouldCancel, idText.c_str(),
                                  requireUnmarkedReadOnly_ ? 1u : 0u,
                                  ownedBusyMark_ ? ownedBusyMark_->c_str() : nullptr};
        return std::forward<Body>(body)(static_cast<const TVMTVCOpenControl*>(&control));
    }

    // The record's callback: 1 when the token behind `context` is cancelled.
    static int32_t controlShouldCancel(void* context);

private:
    mutable std::mutex lock_;
    bool requested_ = false;
    std::function<bool()> additionalRequest_;
    Uuid diagnosticID_;
    bool requireUnmarkedReadOnly_ = false;
    std::optional<std::string> ownedBusyMark_;
};

// With a token, its borrowed control; without one, a null control pointer.
template <class Body>
decltype(auto) withOptionalControl(const TVCSectorOpenCancellation* token, Body&& body) {
    if (token) return token->withBorrowedControl(std::forward<Body>(body));
    return std::forward<Body>(body)(static_cast<const TVMTVCOpenControl*>(nullptr));
}

}  // namespace tessarine
