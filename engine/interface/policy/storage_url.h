#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// The URL of a storage source: a scheme and, for file URLs, a local path.
class StorageURL {
public:
    // An empty URL: no scheme, no path (for containers that need a value).
    StorageURL() = default;
    static StorageURL fileURL(std::string path) { return StorageURL("file", std::move(path)); }
    // "scheme://host/path"; a file URL's host must be empty or "localhost" and
    // its path is percent-decoded. Nothing for text that is not such a URL.
    static std::optional<StorageURL> parse(std::string_view text);

    bool isFileURL() const noexcept { return scheme_ == "file"; }
    const std::string& scheme() const noexcept { return scheme_; }
    const std::string& path() const noexcept { return path_; }

    std::string lastPathComponent() const;
    // The text after the last dot of the last component ("" when none, or
    // when the only dot starts the name).
    std::string pathExtension() const;
    StorageURL deletingLastPathComponent() const;
    // "scheme://" and the path; a file URL's path percent-encoded outside the
    // characters a URL path allows as they are.
    std::string absoluteString() const;

    friend bool operator==(const StorageURL&, const StorageURL&) = default;

private:
    StorageURL(std::string scheme, std::string path) : scheme_(std::move(scheme)), path_(std::move(path)) {}

    std::string scheme_;
    std::string path_;
};

}  // namespace tessarine
