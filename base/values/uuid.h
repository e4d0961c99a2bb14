#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// A 128-bit identifier; text form upper-case, 36 characters with hyphens.
class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A version 4 identifier made of the given random bytes: the version and
    // variant bits are set, the others kept.
    static Uuid version4(std::array<uint8_t, 16> bytes);
    // Hexadecimal digits in either case, hyphens at 8, 13, 18 and 23.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;
    const std::array<uint8_t, 16>& bytes() const noexcept { return bytes_; }
    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

// Orders identifiers by their bytes, for sets and maps of them.
struct UuidLess {
    bool operator()(const Uuid& a, const Uuid& b) const noexcept { return a.bytes() < b.bytes(); }
};

}  // namespace tessarine
