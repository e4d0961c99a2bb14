/*
 * Parses storage URLs, takes their paths apart and writes them back as text. parse() stores a file
 * URL's path decoded, the component methods work on that stored path, and absoluteString() encodes
 * it again. Paths of other schemes are stored and written back as they are. The host is only
 * checked for file URLs and is not kept.
 */
#include "engine/interface/policy/storage_url.h"

#include <cctype>

namespace tessarine {
namespace {

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "a%4" fails because i + 2 is 3, the size, while "%41" passes and
        // gives "A".
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Keeps the first character, so "/a/b//" becomes "/a/b" but "///" stays "/".
std::string_view trimmedTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool allowedInPath(unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(char(c)) != std::string_view::npos;
}

}  // namespace

std::optional<StorageURL> StorageURL::parse(std::string_view text) {
    size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    std::string scheme;
    for (char c : text.substr(0, separator)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string_view rest = text.substr(separator + 3);
    size_t pathStart = rest.find('/');
    std::string_view host = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view("/") : rest.substr(pathStart);
    if (scheme != "file") return StorageURL(std::move(scheme), std::string(path));
    if (!host.empty() && host != "localhost") return std::nullopt;
    auto decoded = percentDecoded(path);
    if (!decoded) return std::nullopt;
    return StorageURL(std::move(scheme), std::move(*decoded));
}

std::string StorageURL::lastPathComponent() const {
    std::string_view path = trimmedTrailingSlashes(path_);
    size_t slash = path.rfind('/');
    // The root is its own last component, and a path without a slash is returned whole.
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string StorageURL::pathExtension() const {
    std::string name = lastPathComponent();
    size_t dot = name.rfind('.');
    // ".kbb" has no extension, and "a.tar.kbb" has "kbb".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

StorageURL StorageURL::deletingLastPathComponent() const {
    std::string_view path = trimmedTrailingSlashes(path_);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return StorageURL(scheme_, ".");
    // "/a" gives "/", since cutting at slash 0 would leave an empty path; "/a/b/" gives "/a".
    if (slash == 0) return StorageURL(scheme_, "/");
    return StorageURL(scheme_, std::string(path.substr(0, slash)));
}

std::string StorageURL::absoluteString() const {
    std::string out = scheme_ + "://";
    if (!isFileURL()) return out + path_;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path_) {
        // '%' is not in the allowed set, so a literal one becomes "%25" and survives parse(). A
        // space, 0x20, becomes "%20". Bytes from 0x80 up are encoded whatever the locale's isalnum
        // says.
        if (c < 0x80 && allowedInPath(c)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace tessarine
