/*
 * Describes a failed cloud read as a plain value that can be kept, compared and reported. The
 * constructor is private, so new errors come from the factories, which fill the fields of their
 * kind and leave the others zero or empty. That makes comparing all the fields enough for
 * equality.
 */
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"

namespace tessarine {

// What the cloud read-only backing latches when a read fails for good.
class CloudBackingError final : public ErrorOf<CloudBackingError> {
public:
    // The position is the error code: timedOut is 0 and closed is 3, so reordering changes
    // errorCode().
    enum class Kind { timedOut, invalidByteCount, reader, closed };

    static CloudBackingError timedOut(double seconds) { return {Kind::timedOut, seconds, 0, 0, {}}; }
    // Expected comes before actual; both have the same type, so the compiler accepts swapped
    // arguments.
    static CloudBackingError invalidByteCount(int64_t expected, int64_t actual) {
        return {Kind::invalidByteCount, 0, expected, actual, {}};
    }
    static CloudBackingError reader(std::string message) { return {Kind::reader, 0, 0, 0, std::move(message)}; }
    static CloudBackingError closed() { return {Kind::closed, 0, 0, 0, {}}; }

    Kind kind() const noexcept { return kind_; }
    double seconds() const noexcept { return seconds_; }
    int64_t expected() const noexcept { return expected_; }
    int64_t actual() const noexcept { return actual_; }
    const std::string& message() const noexcept { return message_; }

    std::string errorDomain() const override { return "TessarineFS.CloudBackingError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    // Seconds are compared exactly, without a tolerance.
    friend bool operator==(const CloudBackingError& a, const CloudBackingError& b) {
        return a.kind_ == b.kind_ && a.seconds_ == b.seconds_ && a.expected_ == b.expected_ && a.actual_ == b.actual_ &&
               a.message_ == b.message_;
    }

private:
    CloudBackingError(Kind kind, double seconds, int64_t expected, int64_t actual, std::string message)
        : kind_(kind), seconds_(seconds), expected_(expected), actual_(actual), message_(std::move(message)) {}

    Kind kind_;
    double seconds_;
    int64_t expected_;
    int64_t actual_;
    std::string message_;
};

}  // namespace tessarine
