/*
 * Turns a resource URL into the UUID it carries and answers none for whatever does not match.
 * libcurl parses the text; its scheme and host are then compared with the wanted ones, the
 * components that must be absent are checked, and the single path segment goes to Uuid::parse. The
 * mount and volume lookups differ only in the scheme they pass, and the namespace loader builds on
 * the volume lookup.
 */
#include "fsextension/cloud/cloud_resource_url.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <vector>

namespace tessarine {

namespace {

struct CurlURLFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part as written, or none when the URL has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // With flags of 0 curl adds no default port, so a URL that spells out no port has none here.
    // Any curl error, not only an absent part, is answered as none.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

bool equalIgnoringCase(const std::string& a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The path's non-empty segments, each percent-decoded.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    // The bound includes size() so that the last segment is handled too. For "/id/" the segments
    // are empty, "id" and empty, and only "id" is kept.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            int length = 0;
            // Decoding follows splitting, so an encoded slash stays inside its segment: "a%2Fb" is
            // one component, "a/b". The length comes from curl because decoded text may hold a
            // zero byte.
            char* decoded = curl_easy_unescape(nullptr, path.data() + start, int(end - start), &length);
            // One undecodable segment empties the whole list, which the caller then refuses for
            // not having exactly one component.
            if (!decoded) return {};
            components.emplace_back(decoded, size_t(length));
            curl_free(decoded);
        }
        start = end + 1;
    }
    return components;
}

}  // namespace

std::optional<Uuid> cloudResourceID(const std::string& text, std::string_view scheme, std::string_view host) {
    std::unique_ptr<CURLU, CurlURLFree> url(curl_url());
    // Without this flag curl refuses schemes it does not know, and the custom ones used here would
    // fail to parse.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    const auto urlScheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!urlScheme || !equalIgnoringCase(*urlScheme, scheme)) return std::nullopt;
    const auto urlHost = urlPart(url.get(), CURLUPART_HOST);
    if (!urlHost || !equalIgnoringCase(*urlHost, host)) return std::nullopt;
    for (CURLUPart absent : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_PORT, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        if (urlPart(url.get(), absent)) return std::nullopt;
    const std::vector<std::string> components = pathComponents(urlPart(url.get(), CURLUPART_PATH).value_or(""));
    if (components.size() != 1) return std::nullopt;
    return Uuid::parse(components.front());
}

std::optional<Uuid> cloudMountID(const std::string& url) {
    return cloudResourceID(url, kCloudMountURLScheme, kCloudResourceURLHost);
}

std::optional<Uuid> cloudVolumeID(const std::string& url) {
    return cloudResourceID(url, kCloudVolumeURLScheme, kCloudResourceURLHost);
}

std::optional<CloudNamespaceDescriptor> loadCloudNamespaceOfURL(const std::string& url) {
    const std::optional<Uuid> volumeID = cloudVolumeID(url);
    if (!volumeID) return std::nullopt;
    return loadCloudNamespaceDescriptor(*volumeID);
}

}  // namespace tessarine
