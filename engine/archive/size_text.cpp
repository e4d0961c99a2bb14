/*
 * Turns a byte count into short text in B, KB, MB, GB or TB.
 */
#include <cstdio>

#include "engine/archive/check_lost_clusters.h"

std::string formatSizeText(uint64_t v) {
    char text[48];
    if (v < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(v));
        return text;
    }
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    int step = v < (1ull << 20) ? 0 : v < (1ull << 30) ? 1 : v < (1ull << 40) ? 2 : 3;
    int shift = 10 * (step + 1);
    unsigned long long whole = v >> shift;
    // The ten bits below the unit are the fraction: 1536 gives d = 512, f = 50 and the text 1.50
    // KB.
    uint64_t d = (v >> (shift - 10)) & 0x3FF;
    uint64_t f = d * 100 / 1024;
    // From d = 922 up the tenths are not rounded, as f = 95 would otherwise give 10 for a single
    // digit.
    if (d == 0)
        std::snprintf(text, sizeof text, "%llu %s", whole, kUnits[step]);
    else if (whole < 10)
        std::snprintf(text, sizeof text, "%llu.%02llu %s", whole, static_cast<unsigned long long>(f), kUnits[step]);
    else
        std::snprintf(text, sizeof text, "%llu.%llu %s", whole,
                      static_cast<unsigned long long>((f * 205 + (d < 922 ? 1025 : 0)) / 2048), kUnits[step]);
    return text;
}
