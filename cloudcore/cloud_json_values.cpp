/*
 * Parses provider answers and reads single values from them without trusting their types.
 * cloudJSONBody makes the document, cloudJSONMember finds a member as a pointer into it, and the
 * typed readers accept that pointer or nullptr, so a missing member passes through a chain of
 * calls as "nothing". The pointers hold only as long as the document lives unchanged. Date strings
 * go through parseDateTime, which accepts a value only if the whole text fits.
 */
#include "cloudcore/cloud_json_values.h"

#include <charconv>
#include <cmath>

#include "base/errors/record_decoding_error.h"

namespace tessarine {
namespace {

// Fixed-width decimal field of a date-time; false for anything but digits.
bool readDigits(std::string_view text, size_t at, size_t count, int& value) {
    // The bounds check covers the entire field before any character is read. After a false result
    // value may hold a partial number and must not be used.
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Century years need the 400 rule: 2000 is a leap year, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, or the array is read out of bounds; parseDateTime tests the range
    // before calling.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t year, int month, int day) {
    // Counting years from March puts the leap day at the end of the year, so January and February
    // belong to the year before. For 1970-01-01 that gives year 1969, era 4, yearOfEra 369,
    // dayOfYear 306 and dayOfEra 135080; 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2;
    // Integer division rounds toward zero, so negative years are shifted by 399 to round down:
    // year -1 gives era -1, and yearOfEra stays within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before the month: 0 for
    // March, 31 for April, 61 for May.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::optional<CloudDate> parseDateTime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order matters: the length test must precede the fixed indexes, which reach up to
    // position 18.
    if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
        !readDigits(text, 17, 2, second))
        return std::nullopt;
    // A leap second (60) counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        double scale = 0.1;
        const size_t digitsStart = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot with no digit after it is rejected.
        if (at == digitsStart) return std::nullopt;
    }
    // The zone is mandatory; a local time without one names no definite instant.
    if (at >= text.size()) return std::nullopt;
    int offsetSeconds = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int offsetHours = 0, offsetMinutes = 0;
        if (!readDigits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !readDigits(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        // "+02:30" gives 9000 and "-02:30" gives -9000. The sign is read again from text[at], so
        // at may move on only afterwards.
        offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // The text shows local time, so the offset is subtracted: 12:00 at +02:30 is 09:30 UTC.
    const int64_t unixSeconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    // Whole seconds stay in integers up to this point; the subtraction moves them from the Unix
    // epoch to the reference point of CloudDate.
    return double(unixSeconds) - kCloudReferenceDateOffset + fraction;
}

}  // namespace

std::optional<std::string> cloudJSONStringMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = cloudJSONMember(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

const nlohmann::json* cloudJSONObjectMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = cloudJSONMember(object, key);
    return value && value->is_object() ? value : nullptr;
}

nlohmann::json cloudJSONBody(const CloudBytes& body) {
    constexpr int kMaximumDepth = 64;
    try {
        return nlohmann::json::parse(body.begin(), body.end(),
                                     [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                         // The callback runs during parsing, so an answer that
                                         // nests too deeply is abandoned partway; returning true
                                         // keeps each parsed value.
                                         if (depth > kMaximumDepth)
                                             throw RecordDecodingError("The cloud answer nests too deeply.");
                                         return true;
                                     });
    } catch (const nlohmann::json::exception&) {
        throw RecordDecodingError("The cloud answer is not JSON.");
    }
}

const nlohmann::json* cloudJSONMember(const nlohmann::json& json, std::string_view key) {
    if (!json.is_object()) return nullptr;
    const auto found = json.find(key);
    // A member whose value is JSON null still gives a non-null pointer; only a missing key gives
    // nullptr.
    return found == json.end() ? nullptr : &*found;
}

std::optional<std::string> cloudJSONStringValue(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
    // those above 2^63 - 1 would not fit the int64_t read below.
    if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
    if (value->is_number_integer()) return std::to_string(value->get<int64_t>());
    if (value->is_number_float()) {
        char text[32];
        // The shortest form of a double takes at most 24 characters, so the buffer suffices and
        // the error code needs no check.
        const auto result = std::to_chars(text, text + sizeof text, value->get<double>());
        return std::string(text, result.ptr);
    }
    return std::nullopt;
}

std::optional<uint64_t> cloudJSONUInt64Value(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    if (value->is_number_integer()) return std::nullopt;  // negative
    if (value->is_number_float()) {
        // Only whole values pass: 5.0 gives 5, while 5.5 and -1.0 give nothing. Writing the test
        // as !(number >= 0) also turns away NaN.
        const double number = value->get<double>();
        // 2^64 itself is the first value that no longer fits.
        if (!(number >= 0) || number >= 18446744073709551616.0 || std::trunc(number) != number) return std::nullopt;
        return uint64_t(number);
    }
    if (!value->is_string()) return std::nullopt;
    return cloudUnsignedDecimal(value->get_ref<const std::string&>());
}

std::optional<uint64_t> cloudUnsignedDecimal(std::string_view text) {
    bool negative = false;
    // The sign is stripped by hand because from_chars takes no "+", and no "-" for an unsigned
    // type. A second sign, as in "+-5", therefore fails in from_chars.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t number = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    // Overflow shows up in ec, trailing text in ptr: "12a" stops before the "a" and is refused.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    // "-0" gives 0, "-5" gives nothing.
    if (negative && number != 0) return std::nullopt;
    return number;
}

std::optional<CloudDate> cloudISO8601Date(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return parseDateTime(value->get_ref<const std::string&>());
}

}  // namespace tessarine
