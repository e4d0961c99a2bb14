#pragma once

#include <string>
#include <string_view>

namespace tessarine {

// The "Dropbox-API-Arg" text of compact JSON: pure ASCII, the same JSON value.
// Printable ASCII stays; DEL (not allowed in a header value) and every scalar
// above it become \uXXXX in lowercase hex, those above U+FFFF as their two
// UTF-16 surrogates. Bytes that are not UTF-8 become \ufffd.
std::string dropboxAPIArgHeaderValue(std::string_view json);

}  // namespace tessarine
