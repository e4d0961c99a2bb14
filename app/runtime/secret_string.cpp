/*
 * Fills, moves and wipes the buffer behind a secret. Both constructors that take text go through
 * assignOwned, and the moves depend on that: they take over the buffer and then wipe the source.
 */
#include "app/runtime/secret_string.h"

#include <algorithm>
#include <utility>

#include "base/memory/wipe_secret.h"

namespace tessarine {
namespace {

// Longer than any string kept inside the string object.
constexpr size_t kOwnStorage = 64;

}  // namespace

void assignOwned(std::string& into, std::string_view text) {
    // Reserving first puts even a 5-byte password into a buffer of at least 64 bytes. Assigning
    // alone could keep it inside the string object, where a move has to copy it.
    into.reserve(std::max(text.size(), kOwnStorage));
    into.assign(text.data(), text.size());
}

SecretString::SecretString(std::string&& text) {
    // Reserving can throw when memory runs out; the source's bytes are overwritten on that path
    // too.
    try {
        assignOwned(text_, text);
    } catch (...) {
        wipeSecret(text);
        throw;
    }
    wipeSecret(text);
}

SecretString::SecretString(std::string_view text) { assignOwned(text_, text); }

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        // The old secret goes first, since the move assignment may free its buffer without
        // clearing it. The self-check above keeps this from destroying the value being moved.
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretString::wipe() noexcept { wipeSecret(text_); }

}  // namespace tessarine
