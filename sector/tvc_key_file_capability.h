#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace tessarine {

// A portable reference to one chosen key file: a bookmark that finds the file
// again and the identity the file had when it was chosen. The identity check
// catches accidental edits and replacements; it is no security boundary (a
// same-size rewrite with a restored modification time passes).
class TVCKeyFileCapability {
public:
    struct Identity {
        int64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
        int64_t changedSeconds = 0;
        int64_t changedNanoseconds = 0;

        // Reads an open file's identity after the engine's read-descriptor check.
        static Identity ofDescriptor(int fd);
        // The change time is kept but not compared: a change of mode only
        // leaves the capability valid.
        bool matches(const Identity& other) const noexcept;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    static constexpr size_t maximumTransferBytes = 1048576;

    // A capability of the file at an absolute path, as the user chose it.
    static TVCKeyFileCapability fromSelectedPath(const std::string& path);
    // Rebuilds a capability from its transfer document.
    static TVCKeyFileCapability fromTransferData(std::span<const uint8_t> document);
    TVCKeyFileCapability(std::vector<uint8_t> bookmark, Identity identity);

    // The JSON transfer document: version 1, the bookmark as base64, the identity.
    std::vector<uint8_t> transferData() const;

    const std::vector<uint8_t>& bookmark() const noexcept { return bookmark_; }
    const Identity& identity() const noexcept { return identity_; }

    // Opens every capability read-only, checks each identity twice and runs
    // `body` with the descriptors in capability order; every descriptor it
    // opened is closed before it returns or throws.
    template <class Body>
    static auto withReadOnlyDescriptors(std::span<const TVCKeyFileCapability> capabilities, Body&& body) {
        using Result = std::invoke_result_t<Body&, std::span<const int32_t>>;
        if constexpr (std::is_void_v<Result>) {
            openAll(capabilities, [&](std::span<const int32_t> descriptors) { body(descriptors); });
        } else {
            std::optional<Result> result;
            openAll(capabilities, [&](std::span<const int32_t> descriptors) { result.emplace(body(descriptors)); });
            return std::move(*result);
        }
    }

private:
    static void openAll(std::span<const TVCKeyFileCapability> capabilities,
                        const std::function<void(std::span<const int32_t>)>& body);

    std::vector<uint8_t> bookmark_;
    Identity identity_;
};

}  // namespace tessarine
