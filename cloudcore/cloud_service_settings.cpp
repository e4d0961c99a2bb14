/*
 * Builds the service settings from a shipped JSON object with the user's overrides laid on top.
 * The merged object is then read key by key: required texts must be non-empty, bases must also
 * pass the URL check, and two optional keys may be absent or null. The first unusable value ends
 * the load with an exception, so a caller never receives partly filled settings.
 */
#include "cloudcore/cloud_service_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>

#include "cloudcore/cloud_access_error.h"

namespace tessarine {
namespace {

// $XDG_DATA_DIRS, or its default, in order.
std::optional<std::filesystem::path> shippedSettingsFile() {
    const char* variable = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset.
    const std::string dirs = variable && *variable ? variable : "/usr/local/share:/usr/share";
    size_t at = 0;
    // Walks the colon-separated list; a missing colon becomes the end of the text. For "/a:/b" the
    // entries start at 0 and 3, and the next start, 6, exceeds the size of 5 and ends the loop.
    while (at <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path dir = dirs.substr(at, end - at);
        // Relative and empty entries are skipped, so the working directory has no influence on the
        // result.
        if (dir.is_absolute()) {
            const std::filesystem::path file = dir / kCloudServicesDataFile;
            std::error_code error;
            // With the error code overload a folder that cannot be examined counts as having no
            // file, and the search goes on instead of throwing.
            if (std::filesystem::is_regular_file(file, error)) return file;
        }
        at = end + 1;
    }
    return std::nullopt;
}

[[noreturn]] void refuse(const std::string& text) {
    throw CloudAccessError::operationFailed("The cloud service settings are not usable: " + text);
}

nlohmann::json shippedSettings() {
    const std::optional<std::filesystem::path> file = shippedSettingsFile();
    if (!file) refuse(std::string("no ") + kCloudServicesDataFile + " in the data folders.");
    std::ifstream in(*file);
    // Parsing without exceptions yields a discarded value on bad input, which is not an object; a
    // malformed, empty or unopenable file therefore ends in the refusal below.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) refuse(file->string() + " is not a JSON object.");
    return json;
}

bool isLoopbackHost(std::string host) {
    if (host == "localhost") return true;
    // inet_pton takes an IPv6 address without its URL brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool isAcceptedCloudBase(const std::string& base) {
    const bool secure = base.starts_with("https://");
    if (!secure && !base.starts_with("http://")) return false;
    std::string authority = base.substr(secure ? 8 : 7);
    std::string host = authority;
    // A bracketed host is cut at its bracket first, since the colons inside an IPv6 address must
    // not be taken for the port separator.
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
        authority = authority.substr(close + 1);
        if (!authority.empty() && !authority.starts_with(":")) return false;
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        authority = colon == std::string::npos ? "" : authority.substr(colon);
        if (host.empty()) return false;
        for (char c : host) {
            if (!isHostCharacter(c)) return false;
        }
    }
    if (!authority.empty()) {
        const std::string port = authority.substr(1);
        // The length and digit tests must precede stoi, which could otherwise throw; at most five
        // digits also fit an int. A bare colon, port 0 and 70000 are refused.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) == 0 || std::stoi(port) > 65535)
            return false;
    }
    return secure || isLoopbackHost(host);
}

CloudServiceSettings loadCloudServiceSettings(const UserDefaults& defaults) {
    nlohmann::json merged = shippedSettings();
    if (const std::optional<nlohmann::json> overrides = defaults.value(kCloudServicesDefaultsKey)) {
        if (!overrides->is_object()) refuse(std::string(kCloudServicesDefaultsKey) + " is not an object.");
        // An override replaces the whole value, even with null: that switches an optional setting
        // off but makes a required one fail below.
        for (const auto& [key, value] : overrides->items()) merged[key] = value;
    }
    const auto text = [&merged](const char* key) {
        const auto found = merged.find(key);
        if (found == merged.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
            refuse(std::string(key) + " is missing or not a text.");
        return found->get<std::string>();
    };
    const auto base = [&text](const char* key) {
        std::string value = text(key);
        if (!isAcceptedCloudBase(value))
            refuse(std::string(key) + " must be https://host[:port] (http only to a loopback address).");
        return value;
    };
    CloudServiceSettings settings;
    // The initialisers are matched to the struct's fields by position and are all strings, so a
    // swapped pair would compile and send requests to the wrong service. Keep this order equal to
    // the declaration's.
    settings.endpoints = {base("GoogleDriveAPIBase"), base("GoogleDriveUploadBase"), base("GoogleOAuthBase"),
                          base("MicrosoftGraphBase"), base("MicrosoftIdentityBase"), base("BoxAPIBase"),
                          base("BoxUploadBase"),      base("YandexDiskAPIBase"),     base("DropboxAPIBase"),
                          base("DropboxContentBase"), base("DropboxWebBase"),        base("BoxAccountBase"),
                          base("YandexOAuthBase"),    base("GoogleAccountsBase")};
    settings.configuration = {text("DropboxAppKey"),       text("GoogleClientID"), text("OneDriveClientID"),
                              text("BoxClientID"),         text("YandexClientID"), base("BoxTokenProxyURL"),
                              base("YandexTokenProxyURL"), text("OneDriveScope")};
    // An empty text is accepted here, unlike for the required keys, and leaves the secret unset.
    if (const auto secret = merged.find("GoogleClientSecret"); secret != merged.end() && !secret->is_null()) {
        if (!secret->is_string()) refuse("GoogleClientSecret is not a text.");
        settings.googleClientSecret = secret->get<std::string>();
    }
    if (const auto extra = merged.find("ExtraCAFile"); extra != merged.end() && !extra->is_null()) {
        // Only the form of the path is checked; whether the file exists is not. An empty text is
        // not absolute and is refused.
        if (!extra->is_string() || !std::filesystem::path(extra->get<std::string>()).is_absolute())
            refuse("ExtraCAFile must be an absolute path.");
        settings.extraCAFile = extra->get<std::string>();
    }
    return settings;
}

}  // namespace tessarine
