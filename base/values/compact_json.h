#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tessarine {

// How a solidus inside a JSON string is written: as it is, or as "\/", the
// form some shared records keep so that their readers see the same bytes.
enum class JSONSolidus { literal, escaped };

// Compact JSON text with the keys of every object in byte order (nlohmann
// keeps them so); quotation marks, reverse solidi and control characters
// escaped as JSON requires, everything else as raw UTF-8.
std::string compactJSONText(const nlohmann::json& value, JSONSolidus solidus = JSONSolidus::literal);

}  // namespace tessarine
