#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/runtime/secret_string.h"
#include "base/memory/secure_wipe.h"

namespace tessarine {

// The most UTF-8 bytes a storage password may have.
inline constexpr size_t kMaximumStoragePasswordBytes = 511;

// Whether `password` may be a storage password: 1 to 511 UTF-8 bytes, none
// of them NUL. Bytes are counted, not characters; nothing is normalised.
bool isValidStoragePasswordBytes(std::string_view password) noexcept;
bool isValidStoragePasswordBytes(const QString& password);

// One password as the engine receives it: exactly its UTF-8 bytes, no
// terminating NUL, valid only while the body of withPasswordUTF8Buffers runs;
// and what the caller carries along with it (a credential's key files).
template <class Value>
struct PasswordUTF8Buffer {
    std::span<const uint8_t> bytes;
    Value value;

    const uint8_t* first() const noexcept { return bytes.data(); }
    const uint8_t* pastLast() const noexcept { return bytes.data() + bytes.size(); }
};

namespace password_bytes_detail {

inline std::span<const uint8_t> bytesOf(const SecretString& password) noexcept { return password.bytes(); }
inline std::span<const uint8_t> bytesOf(std::string_view password) noexcept {
    return {reinterpret_cast<const uint8_t*>(password.data()), password.size()};
}

// The UTF-8 copies of passwords not held as UTF-8, wiped on every exit.
class WipedCopies {
public:
    explicit WipedCopies(size_t count) { copies_.reserve(count); }
    ~WipedCopies() {
        for (std::string& copy : copies_) wipeString(copy);
    }
    WipedCopies(const WipedCopies&) = delete;
    WipedCopies& operator=(const WipedCopies&) = delete;

    std::span<const uint8_t> add(const QString& password) {
        QByteArray utf8 = password.toUtf8();
        copies_.emplace_back();
        assignOwned(copies_.back(), std::string_view(utf8.constData(), size_t(utf8.size())));
        secure_wipe(utf8.data(), size_t(utf8.size()));
        return bytesOf(copies_.back());
    }

private:
    std::vector<std::string> copies_;
};

}  // namespace password_bytes_detail

// Hands the passwords of `items` to `body` as UTF-8 byte ranges, in the
// items' order, each with valueOf(item). passwordOf(item) gives a
// SecretString, a UTF-8 text or a QString: UTF-8 bytes are used where they
// lie, a QString is copied to UTF-8 for the call and the copy is wiped when
// the body returns or throws. Returns the body's result; the body's errors
// pass through. An empty list calls the body with an empty list.
template <class Range, class PasswordOf, class ValueOf, class Body>
decltype(auto) withPasswordUTF8Buffers(const Range& items, PasswordOf&& passwordOf, ValueOf&& valueOf, Body&& body) {
    using Item = std::ranges::range_value_t<Range>;
    using Value = std::decay_t<std::invoke_result_t<ValueOf&, const Item&>>;
    using Password = std::invoke_result_t<PasswordOf&, const Item&>;
    constexpr bool isQString = std::is_same_v<std::decay_t<Password>, QString>;
    // A password made for the call would be gone before the body runs.
    static_assert(
        std::is_lvalue_reference_v<Password> || isQString || std::is_same_v<std::decay_t<Password>, std::string_view>,
        "passwordOf must answer the item's own password");
    std::vector<PasswordUTF8Buffer<Value>> buffers;
    buffers.reserve(std::ranges::size(items));
    password_bytes_detail::WipedCopies copies(std::ranges::size(items));
    for (const Item& item : items) {
        const auto& password = passwordOf(item);
        if constexpr (isQString) {
            buffers.push_back({copies.add(password), valueOf(item)});
        } else {
            buffers.push_back({password_bytes_detail::bytesOf(password), valueOf(item)});
        }
    }
    return std::forward<Body>(body)(std::as_const(buffers));
}

}  // namespace tessarine
