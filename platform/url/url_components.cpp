#include "platform/url/url_components.h"

#include <cstring>

namespace tessarine {
namespace {

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Bytes RFC 3986 never lets stand unencoded in a URL.
bool isForbidden(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F || std::strchr("<>\"\\^`{|}", c) != nullptr;
}

}  // namespace

std::optional<std::string> localFilePath(std::string_view text) {
    const std::optional<URLComponents> url = URLComponents::parse(text);
    if (!url || asciiLowercased(url->scheme) != "file") return std::nullopt;
    if (url->host && !url->host->empty() && asciiLowercased(*url->host) != "localhost") return std::nullopt;
    std::optional<std::string> path = percentDecoded(url->path);
    if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 15];
        }
    }
    return encoded;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    for (const char c : text)
        if (isForbidden(c)) return std::nullopt;
    if (!percentDecoded(text)) return std::nullopt;

    URLComponents url;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
    url.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            url.user = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        // A bracketed IPv6 literal keeps its colons.
        const size_t closing = authority.starts_with("[") ? authority.find(']') : 0;
        if (closing == std::string_view::npos) return std::nullopt;
        if (const size_t portColon = authority.find(':', closing); portColon != std::string_view::npos) {
            url.port = std::string(authority.substr(portColon + 1));
            authority = authority.substr(0, portColon);
        }
        url.host = std::string(authority);
    }
    url.path = std::string(rest);
    return url;
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!query) return std::nullopt;
    std::vector<URLQueryItem> items;
    if (query->empty()) return items;
    std::string_view rest = *query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const size_t equals = item.find('=');
        URLQueryItem decoded;
        auto name = percentDecoded(item.substr(0, equals));
        if (!name) return std::nullopt;
        decoded.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = percentDecoded(item.substr(equals + 1));
            if (!value) return std::nullopt;
            decoded.value = std::move(*value);
        }
        items.push_back(std::move(decoded));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return items;
}

}  // namespace tessarine
