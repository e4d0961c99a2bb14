/*
 * Checks a password's length and content on its UTF-8 bytes; the QString form converts first and
 * then asks the byte form.
 */
#include "app/runtime/password_bytes.h"

#include "base/memory/wipe_secret.h"

namespace tessarine {

bool isValidStoragePasswordBytes(std::string_view password) noexcept {
    return !password.empty() && password.size() <= kMaximumStoragePasswordBytes &&
           password.find('\0') == std::string_view::npos;
}

bool isValidStoragePasswordBytes(const QString& password) {
    QByteArray utf8 = password.toUtf8();
    const bool valid = isValidStoragePasswordBytes(std::string_view(utf8.constData(), size_t(utf8.size())));
    // The conversion made another copy of the password, so it is overwritten before its buffer is
    // released.
    wipeSecret(utf8);
    return valid;
}

}  // namespace tessarine
