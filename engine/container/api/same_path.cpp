/*
 * Compares two paths in two stages: separators are folded first, then, when case is ignored, both
 * texts become case-folded code points. Byte equality is tested before any decoding, so identical
 * text that is not UTF-8 still matches. Text that fails to decode can match in no other way.
 */
#include "engine/container/api/same_path.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <string>

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The path's components joined by one "\", without leading or trailing ones.
std::string separatorsFolded(const char* path) {
    std::string out;
    for (const char* p = path; *p; ++p) {
        if (isSeparator(*p)) {
            // "/a//b/" gives "a\b": the leading and the doubled separator are skipped here, the
            // trailing one is popped below.
            if (!out.empty() && out.back() != '\\') out += '\\';
        } else {
            out += *p;
        }
    }
    if (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// The case-folded code points of UTF-8 text, or false for invalid text.
bool caseFolded(const std::string& text, std::u32string& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        // Folding maps one code point to one, so "ß" does not match "ss".
        out.push_back(char32_t(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    }
    return true;
}

}  // namespace

bool storage_samePath(const char* a, const char* b, bool caseSensitive) {
    // Null matches null alone, not "".
    if (!a || !b) return a == b;
    const std::string left = separatorsFolded(a);
    const std::string right = separatorsFolded(b);
    if (left == right) return true;
    if (caseSensitive) return false;
    std::u32string leftFolded, rightFolded;
    if (!caseFolded(left, leftFolded) || !caseFolded(right, rightFolded)) return false;
    return leftFolded == rightFolded;
}
