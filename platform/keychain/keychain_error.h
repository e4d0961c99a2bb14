#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace tessarine {

// The store's only error: a keychain status code. Two errors are equal when
// their statuses are.
class KeychainError : public std::exception {
public:
    static constexpr int32_t success = 0;
    static constexpr int32_t itemNotFound = -25300;
    static constexpr int32_t duplicateItem = -25299;
    static constexpr int32_t interactionNotAllowed = -25308;
    static constexpr int32_t decodeFailed = -26275;

    explicit KeychainError(int32_t status);

    int32_t status() const noexcept { return status_; }
    // "keychain error <status>: <message>", the message "unknown" for a status
    // the store does not know.
    const std::string& description() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const KeychainError& a, const KeychainError& b) noexcept { return a.status_ == b.status_; }

private:
    int32_t status_;
    std::string text_;
};

// The message of a status alone ("unknown" when it has none).
const char* keychainStatusMessage(int32_t status) noexcept;

// What read, exists and consume answer: a value or a KeychainError, never thrown.
template <class T>
class KeychainResult {
public:
    KeychainResult(T value) : content_(std::in_place_index<0>, std::move(value)) {}
    KeychainResult(KeychainError error) : content_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return content_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    // Only on success.
    T& value() & { return std::get<0>(content_); }
    const T& value() const& { return std::get<0>(content_); }
    T&& value() && { return std::get<0>(std::move(content_)); }
    // Only on failure.
    const KeychainError& error() const { return std::get<1>(content_); }
    // 0 on success, else the error's status.
    int32_t status() const noexcept { return ok() ? 0 : std::get<1>(content_).status(); }

private:
    std::variant<T, KeychainError> content_;
};

}  // namespace tessarine
