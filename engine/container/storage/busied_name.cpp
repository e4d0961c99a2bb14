// The in-use mark: a marker byte and a UTF-16LE name of at most 14 units in
// the first sector of a container, in bytes the header digest leaves out.
#include <cstring>
#include <memory>

#include "engine/container/header/qkghost_header.h"
#include "engine/container/legacy/qksha_header.h"
#include "engine/container/storage/tv_container.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/unicode.h"
#include "engine/crypto/container/cipher_types.h"

namespace {

constexpr uint64_t kHeadBytes = 4096;
constexpr size_t kMarkerOffset = 0;
constexpr uint8_t kMarkerSet = 0x42;
constexpr size_t kNameOffset = 15;
constexpr size_t kNameUnits = 14;
constexpr size_t kNameBytes = 2 * kNameUnits;

struct Head {
    uint8_t bytes[kHeadBytes] = {};
    int64_t length = 0;
};

// Reads the first 4096 bytes; false when nothing was read or the header is
// neither a legacy one nor a readable current one.
bool readHead(iChannel* channel, Head& head) {
    if (!channel) return false;
    head.length = channel->readBytesAt(head.bytes, kHeadBytes, 0);
    if (head.length <= 0) return false;
    QKSHA_Header legacy;
    if (legacy.load(head.bytes, head.bytes + kSectorBytes) && legacy.isHeaderValid()) return true;
    auto current = std::make_unique<qkghost::QKGHOST_Header>(channel, head.bytes, kHeadBytes);
    return !current->isHeaderDamaged();
}

// The length of the longest prefix of text[0..n) that ends on a UTF-8
// character boundary.
size_t characterBoundary(const char* text, size_t n) {
    size_t end = n;
    while (end > 0 && (uint8_t(text[end - 1]) & 0xC0) == 0x80) --end;
    if (end == 0) return 0;
    const uint8_t lead = uint8_t(text[end - 1]);
    const size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return n - (end - 1) >= width ? n : end - 1;
}

// Writes the mark into the sector image: twice the units stored, or -1 when
// the name is not UTF-8.
int64_t writeMark(uint8_t* sector, const char* name, int64_t length) {
    int64_t n = !name[0] ? 0 : length < 0 ? int64_t(std::strlen(name)) : length;
    sector[kMarkerOffset] = 0;
    std::memset(sector + kNameOffset, 0, kNameBytes);
    if (n <= 0) return n;
    if (n > int64_t(kNameUnits)) {
        const void* blank = std::memchr(name, ' ', kNameUnits);
        n = blank ? static_cast<const char*>(blank) - name : int64_t(kNameUnits);
    }
    const size_t cut = characterBoundary(name, size_t(n));
    if (cut == 0) return 0;
    uint16_t units[kNameUnits];
    const size_t count = utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), cut, units, kNameUnits);
    if (count == 0) return -1;
    for (size_t i = 0; i < count; ++i) {
        sector[kNameOffset + 2 * i] = uint8_t(units[i]);
        sector[kNameOffset + 2 * i + 1] = uint8_t(units[i] >> 8);
    }
    sector[kMarkerOffset] = kMarkerSet;
    return int64_t(2 * count);
}

}  // namespace

int setBusiedName(iChannel* channel, const char* name, int64_t length) {
    Head head;
    if (!readHead(channel, head)) return -1;
    const int64_t result = writeMark(head.bytes, name ? name : "", name ? length : 0);
    if (result < 0) return -1;
    if (channel->writeBytesAt(head.bytes, uint64_t(head.length), 0) != head.length) {
        ENGINE_LOG_ERROR("Assertion! Error in writing channel");
        return -1;
    }
    return int(result);
}

int cTVContainer::getBusiedName(iChannel* channel, char* buffer, int32_t length) {
    Head head;
    if (!readHead(channel, head)) return -1;
    if (!buffer || length <= 0) return head.bytes[kMarkerOffset] ? -1 : 0;
    buffer[0] = 0;
    if (!head.bytes[kMarkerOffset]) return 0;
    const int32_t k = length < int32_t(kNameBytes) ? length : int32_t(kNameBytes);
    uint16_t units[kNameUnits];
    size_t count = 0;
    while (count < kNameUnits) {
        const uint8_t* at = head.bytes + kNameOffset + 2 * count;
        units[count] = uint16_t(at[0] | at[1] << 8);
        if (!units[count]) break;
        ++count;
    }
    char text[3 * kNameUnits + 1] = {};
    const size_t written = utf16_to_utf8(units, count, reinterpret_cast<uint8_t*>(text), sizeof text - 1);
    const size_t kept = characterBoundary(text, written < size_t(k - 1) ? written : size_t(k - 1));
    std::memset(buffer, 0, size_t(k));
    std::memcpy(buffer, text, kept);
    return k;
}
