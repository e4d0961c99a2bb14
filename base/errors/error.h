#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace tessarine {

// The base of the errors the engine interface throws. Each error bridges to a
// platform error object: a domain, a code and a description.
class Error : public std::exception {
public:
    Error() = default;
    // Each copy caches its own text for what(); errors are not reassigned.
    Error(const Error&) noexcept : std::exception() {}
    Error& operator=(const Error&) = delete;

    virtual std::string errorDomain() const = 0;
    virtual int errorCode() const = 0;
    virtual std::string description() const = 0;
    // A copy that can be kept as another error's underlying error.
    virtual std::shared_ptr<const Error> copy() const = 0;

    const char* what() const noexcept override;

private:
    mutable std::once_flag whatOnce_;
    mutable std::string what_;
};

// Implements copy() for a final error type; `Base` is Error or an interface
// derived from it.
template <class Derived, class Base = Error>
class ErrorOf : public Base {
public:
    std::shared_ptr<const Error> copy() const override {
        return std::make_shared<Derived>(static_cast<const Derived&>(*this));
    }
};

// The text an error shows a person: an engine or manager error's
// description, else what() of any other exception.
std::string describeError(const std::exception& error);
// The same for a caught failure; "unknown error" for one that is no exception.
std::string describeError(const std::exception_ptr& failure);

}  // namespace tessarine
