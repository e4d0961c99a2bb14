#pragma once

#include <exception>
#include <string>

namespace tessarine {

// The error of an open whose own clean-up failed too: what the open reports
// and what the clean-up met.
class NativeTVCOpenCleanupFailure : public std::exception {
public:
    NativeTVCOpenCleanupFailure(std::exception_ptr opening, std::exception_ptr cleanup);

    const std::exception_ptr& opening() const noexcept { return opening_; }
    const std::exception_ptr& cleanup() const noexcept { return cleanup_; }

    // The clean-up's description alone when the open was cancelled, else the
    // open's, a line break and the clean-up's.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::exception_ptr opening_;
    std::exception_ptr cleanup_;
    std::string description_;
};

// The user-facing description of any error the session passes on.
std::string nativeTVCErrorDescription(const std::exception_ptr& error);

}  // namespace tessarine
