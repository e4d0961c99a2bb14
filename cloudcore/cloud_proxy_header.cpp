/*
 * Writes and recognises the block that ties a local file to a mount ID. The writer and the reader
 * share one fixed layout, so a change to either must be matched in the other.
 */
#include "cloudcore/cloud_proxy_header.h"

#include <cctype>
#include <cstring>
#include <string>

namespace tessarine {
namespace {

constexpr size_t kMountIDCharacters = 36;
// Offset of the closing line feed: 22 header bytes plus 36 characters give 58.
constexpr size_t kMountIDEnd = kCloudProxyHeader.size() + kMountIDCharacters;

}  // namespace

bool hasCloudProxyHeader(std::span<const uint8_t> bytes) noexcept {
    return bytes.size() >= kCloudProxyHeader.size() &&
           std::memcmp(bytes.data(), kCloudProxyHeader.data(), kCloudProxyHeader.size()) == 0;
}

std::optional<Uuid> readCloudProxyMountID(std::span<const uint8_t> bytes) {
    // The size test comes first because it makes index 58 valid; the shortest accepted input is 59
    // bytes.
    if (bytes.size() <= kMountIDEnd || !hasCloudProxyHeader(bytes) || bytes[kMountIDEnd] != '\n') return std::nullopt;
    return Uuid::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + kCloudProxyHeader.size(), kMountIDCharacters));
}

std::vector<uint8_t> cloudProxyContents(const Uuid& mountID) {
    std::vector<uint8_t> block(kCloudProxyHeader.begin(), kCloudProxyHeader.end());
    for (char c : mountID.text()) block.push_back(uint8_t(std::tolower(static_cast<unsigned char>(c))));
    block.push_back('\n');
    // Fills the 59 bytes written so far with zeros up to 4096.
    block.resize(kCloudProxyBlockBytes, 0);
    return block;
}

}  // namespace tessarine
