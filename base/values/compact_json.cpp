#include "base/values/compact_json.h"

namespace tessarine {

std::string compactJSONText(const nlohmann::json& value, JSONSolidus solidus) {
    std::string text = value.dump();
    if (solidus == JSONSolidus::literal) return text;
    // Outside strings compact JSON holds no solidus, so every one is a string's.
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace tessarine
