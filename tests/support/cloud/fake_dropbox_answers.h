#pragma once

// The answers of the Dropbox fake's routes: JSON bodies and Dropbox's tagged errors.

#include <algorithm>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/cloud/fake_http_server.h"

namespace tessarine::testing {

inline FakeHTTPAnswer dropboxJSON(int status, const nlohmann::json& body) {
    return FakeHTTPAnswer{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Dropbox's error shape: a summary text and the tagged error.
inline FakeHTTPAnswer dropboxError(int status, const std::string& summary, nlohmann::json error) {
    return dropboxJSON(status, {{"error_summary", summary}, {"error", std::move(error)}});
}

inline FakeHTTPAnswer dropboxNotFound() {
    return dropboxError(409, "path/not_found/", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
}

inline FakeHTTPAnswer dropboxBadRequest(const std::string& text) { return FakeHTTPAnswer{400, {}, text}; }

inline std::string lowerDropboxPath(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return path;
}

}  // namespace tessarine::testing
