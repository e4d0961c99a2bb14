#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace tessarine {

// A password on its way from the caller to the engine. Its bytes are
// overwritten when it goes, and so are those of the text it was made from.
// It moves but never copies, and it has no stream operator, so that it
// cannot reach a log or a second buffer by accident.
class SecretString {
public:
    SecretString() = default;
    // Takes the text and overwrites the source's bytes, those a short string
    // keeps inside itself included.
    explicit SecretString(std::string&& text);
    explicit SecretString(std::string_view text);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }

    std::string_view view() const noexcept { return text_; }
    // For the interfaces that take the password as a std::string.
    const std::string& text() const noexcept { return text_; }
    std::span<const uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const uint8_t*>(text_.data()), text_.size()};
    }
    size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    // Overwrites the bytes now; the secret is empty afterwards.
    void wipe() noexcept;

private:
    // Always in storage of its own, never inside the string object: a move
    // then hands the buffer over and leaves no copy behind.
    std::string text_;
};

// Puts `text` into `into` in storage of its own, never inside the string
// object, so that a later move hands the buffer over and leaves no copy.
void assignOwned(std::string& into, std::string_view text);

std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

}  // namespace tessarine
