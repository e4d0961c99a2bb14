/*
 * Packs an approval for one right into a fixed 32-byte form and unpacks it again, both directions
 * using the same offsets and right codes. Reading checks the layout only and does not judge the
 * form's age or the process it names.
 */
#include "guard/protocol/authorization_form.h"

namespace tessarine {
namespace {

constexpr uint8_t kFormVersion = 1;

// These numbers are part of the form, so a new right also needs a case in rightNamed and a higher
// bound in read.
uint8_t rightCode(const std::string& right) {
    if (right == kModifyProtectionRight) return 1;
    if (right == kPerformFileOperationRight) return 2;
    return 0;
}

const char* rightNamed(uint8_t code) {
    if (code == 1) return kModifyProtectionRight;
    if (code == 2) return kPerformFileOperationRight;
    return "";
}

// The bytes 34 12 (hex) give 0x1234. Widening to 64 bits before the shift is needed for shifts up
// to 56.
uint64_t loadLittleEndianField(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

void storeLittleEndianField(uint8_t* bytes, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

}  // namespace

std::array<uint8_t, StorageGuardAuthorizationForm::kLength> StorageGuardAuthorizationForm::make(
    const std::string& right, int32_t pid, uint64_t startTicks, uint64_t now, uint64_t nonce) {
    std::array<uint8_t, kLength> form{};
    form[0] = kFormVersion;
    form[1] = rightCode(right);
    // A pid of -1 is stored as four FF bytes, and read casts them back to -1.
    storeLittleEndianField(&form[4], uint32_t(pid), 4);
    storeLittleEndianField(&form[8], startTicks, 8);
    storeLittleEndianField(&form[16], now, 8);
    storeLittleEndianField(&form[24], nonce, 8);
    return form;
}

std::optional<StorageGuardAuthorizationForm::Contents> StorageGuardAuthorizationForm::read(
    std::span<const uint8_t> form) {
    // The length test comes first, so the indexing after it stays inside the span.
    if (form.size() != kLength || form[0] != kFormVersion || form[2] != 0 || form[3] != 0) return std::nullopt;
    if (form[1] > 2) return std::nullopt;
    return Contents{rightNamed(form[1]), int32_t(loadLittleEndianField(&form[4], 4)),
                    loadLittleEndianField(&form[8], 8), loadLittleEndianField(&form[16], 8),
                    loadLittleEndianField(&form[24], 8)};
}

}  // namespace tessarine
