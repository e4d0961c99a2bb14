/*
 * Remembers reported places in the volume's own set and converts names for log lines.
 */
#include "engine/fsdrivers/fat/fat_damage_report.h"

#include "engine/crypto/base/unicode.h"

bool fatFirstReport(FATFS* fs, uint64_t place) { return fs->reportedDamage.insert(place).second; }

std::string fatLogText(const uint16_t* units, size_t count) {
    // Three bytes per unit suffice: a surrogate pair takes four for two units.
    std::string text(count * 3, '\0');
    text.resize(utf16_to_utf8(units, count, reinterpret_cast<uint8_t*>(text.data()), text.size()));
    return text;
}
