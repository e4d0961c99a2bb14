#pragma once

#include <optional>
#include <string>

#include "base/errors/error.h"

namespace tessarine {

// The error of the cloud layer, with its user-facing text.
class CloudAccessError final : public ErrorOf<CloudAccessError> {
public:
    enum class Kind {
        httpStatus,
        invalidContentRange,
        operationFailed,
        closed,
        notAuthenticated,
        invalidTokenResponse,
        invalidHTTPResponse,
        invalidRange,
        remoteObjectChanged,
        noSuchItem,
        filenameCollision,
        permissionDenied,
    };

    static CloudAccessError httpStatus(int status) { return {Kind::httpStatus, status, std::nullopt}; }
    // With the provider's error tag ("path/not_found"), which tells causes of one status apart.
    static CloudAccessError httpStatus(int status, std::optional<std::string> errorTag) {
        return {Kind::httpStatus, status, std::move(errorTag)};
    }
    static CloudAccessError invalidContentRange(std::optional<std::string> header) {
        return {Kind::invalidContentRange, 0, std::move(header)};
    }
    static CloudAccessError operationFailed(std::string message) {
        return {Kind::operationFailed, 0, std::move(message)};
    }
    static CloudAccessError closed() { return {Kind::closed, 0, std::nullopt}; }
    static CloudAccessError notAuthenticated() { return {Kind::notAuthenticated, 0, std::nullopt}; }
    static CloudAccessError invalidTokenResponse() { return {Kind::invalidTokenResponse, 0, std::nullopt}; }
    static CloudAccessError invalidHTTPResponse() { return {Kind::invalidHTTPResponse, 0, std::nullopt}; }
    static CloudAccessError invalidRange() { return {Kind::invalidRange, 0, std::nullopt}; }
    static CloudAccessError remoteObjectChanged() { return {Kind::remoteObjectChanged, 0, std::nullopt}; }
    static CloudAccessError noSuchItem() { return {Kind::noSuchItem, 0, std::nullopt}; }
    static CloudAccessError filenameCollision() { return {Kind::filenameCollision, 0, std::nullopt}; }
    static CloudAccessError permissionDenied() { return {Kind::permissionDenied, 0, std::nullopt}; }

    Kind kind() const noexcept { return kind_; }
    int status() const noexcept { return status_; }
    // The header of invalidContentRange, the message of operationFailed, the
    // error tag of httpStatus.
    const std::optional<std::string>& text() const noexcept { return text_; }

    std::string errorDomain() const override { return "TessarineCloud.CloudAccessError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    friend bool operator==(const CloudAccessError& a, const CloudAccessError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_;
    }

private:
    CloudAccessError(Kind kind, int status, std::optional<std::string> text)
        : kind_(kind), status_(status), text_(std::move(text)) {}

    Kind kind_;
    int status_;
    std::optional<std::string> text_;
};

// A transfer that failed below HTTP, with the URL loading system's code
// (-1001 timed out, -1003 cannot find host, -1004 cannot connect, -1005
// connection lost, -1009 not connected, …). The text names at most the
// scheme and host of the URL, never its path or query.
class CloudTransportError final : public ErrorOf<CloudTransportError> {
public:
    static constexpr int kTimedOut = -1001;
    static constexpr int kCannotFindHost = -1003;
    static constexpr int kCannotConnectToHost = -1004;
    static constexpr int kNetworkConnectionLost = -1005;
    static constexpr int kDNSLookupFailed = -1006;
    static constexpr int kNotConnectedToInternet = -1009;
    // Everything else that is not one of the transient codes above.
    static constexpr int kUnknown = -1;

    CloudTransportError(int code, std::string reason, std::string origin)
        : code_(code), reason_(std::move(reason)), origin_(std::move(origin)) {}

    // Whether a retry may succeed: the six codes above.
    bool isTransient() const noexcept;

    std::string errorDomain() const override { return "NSURLErrorDomain"; }
    int errorCode() const override { return code_; }
    std::string description() const override;

private:
    int code_;
    std::string reason_;
    std::string origin_;
};

}  // namespace tessarine
