#include "app/volumes/volume_texts.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tessarine {

std::string formatVolumeText(std::string_view key, const std::vector<std::string>& arguments) {
    std::string_view text = localizedVolumeText(key);
    std::string result;
    size_t next = 0;
    for (size_t i = 0; i < text.size();) {
        std::string_view rest = text.substr(i);
        size_t length = 0;
        if (rest.starts_with("%@") || rest.starts_with("%d")) {
            length = 2;
        } else if (rest.starts_with("%lld")) {
            length = 4;
        }
        if (length > 0 && next < arguments.size()) {
            result += arguments[next++];
            i += length;
        } else {
            result += text[i++];
        }
    }
    return result;
}

std::string formattedByteCount(uint64_t bytes) {
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (bytes > largest) bytes = largest;
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int fractionDigits[] = {0, 1, 2, 2, 2, 2};
    long double value = static_cast<long double>(bytes);
    for (size_t unit = 0; unit < std::size(units); ++unit) {
        value /= 1000;
        long double scale = std::pow(10.0L, fractionDigits[unit]);
        long double rounded = std::round(value * scale) / scale;
        if (rounded < 1000 || unit + 1 == std::size(units)) {
            char text[64];
            std::snprintf(text, sizeof text, "%.*Lf", fractionDigits[unit], rounded);
            std::string number = text;
            if (number.find('.') != std::string::npos) {
                while (number.back() == '0') number.pop_back();
                if (number.back() == '.') number.pop_back();
            }
            return number + " " + units[unit];
        }
    }
    return {};
}

}  // namespace tessarine
