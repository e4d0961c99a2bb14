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

}  // namespace tessarine
