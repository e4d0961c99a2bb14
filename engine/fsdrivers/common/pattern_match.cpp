#include "engine/fsdrivers/common/pattern_match.h"

bool fs_pattern_match(const char* name, const char* pattern) {
    // Greedy with one backtrack point: the last "*" seen absorbs one more byte
    // on each mismatch, which tries the shortest runs first without recursion.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '%' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}
