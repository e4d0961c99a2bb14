#include "base/errors/error.h"

namespace tessarine {

const char* Error::what() const noexcept {
    try {
        std::call_once(whatOnce_, [this] { what_ = description(); });
        return what_.c_str();
    } catch (...) {
        return "tessarine error";
    }
}

std::string describeError(const std::exception& error) {
    if (const auto* described = dynamic_cast<const Error*>(&error)) return described->description();
    return error.what();
}

std::string describeError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describeError(error);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tessarine
