/*
 * Each listing turns a folder ID and an optional cursor into one GET through the requester, checks
 * the answer, parses its entries and works out the cursor of the next page. Google Drive and
 * OneDrive hand on the cursor found in the answer, while Box and Yandex Disk compute an offset
 * from the raw entry count and the reported total. Nothing is kept between calls: the caller
 * passes the returned cursor back in, and a page without one is the last.
 */
#include "cloudcore/cloud_folder_listings.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_item_parsers.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"

namespace tessarine {
namespace {

using ItemParser = std::optional<CloudProviderItem> (*)(const nlohmann::json&);

const std::string kPageSize = std::to_string(kCloudListingPageSize);

// The answer's object, after the status and type checks every listing makes.
nlohmann::json listingAnswer(const CloudHTTPResult& result) {
    // Any status but 200 fails, other 2xx codes included. A body that parses to something other
    // than an object also fails as httpStatus, so that error can carry 200.
    if (result.response.status != 200) throw CloudAccessError::httpStatus(result.response.status);
    nlohmann::json answer = cloudJSONBody(result.body);
    if (!answer.is_object()) throw CloudAccessError::httpStatus(result.response.status);
    return answer;
}

// The array of objects under the key; none when it is anything else.
const nlohmann::json* entryArray(const nlohmann::json& object, std::string_view key) {
    // The pointer returned leads into the object passed in, which must therefore outlive it.
    const nlohmann::json* entries = cloudJSONMember(object, key);
    if (!entries || !entries->is_array()) return nullptr;
    for (const nlohmann::json& entry : *entries) {
        // One entry that is no object discards the whole array: [{}, 3] gives null, not one entry.
        // In the offset listings that counts as zero entries and ends the paging.
        if (!entry.is_object()) return nullptr;
    }
    return entries;
}

// Entries the parser declines are left out, so the result can be shorter than the array; null
// gives an empty list.
std::vector<CloudProviderItem> parsedItems(const nlohmann::json* entries, ItemParser parse) {
    std::vector<CloudProviderItem> items;
    if (!entries) return items;
    for (const nlohmann::json& entry : *entries) {
        if (std::optional<CloudProviderItem> item = parse(entry)) items.push_back(std::move(*item));
    }
    return items;
}

// A cursor handed back unchanged would list the same page for ever.
std::optional<std::string> nextCursor(std::optional<std::string> next, const std::optional<std::string>& sent) {
    if (next && sent && *next == *sent) throw CloudAccessError::invalidHTTPResponse();
    return next;
}

// The cursor as a decimal integer with an optional sign; 0 for none or anything else.
int64_t offsetOf(const std::optional<std::string>& cursor) {
    if (!cursor) return 0;
    std::string_view text = *cursor;
    // std::from_chars takes a minus sign but no plus, so one plus is removed first: "+200" gives
    // 200.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.starts_with('+')) return 0;
    int64_t offset = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), offset);
    // The number must fill the whole text and fit int64_t. "200x" or a number too large gives 0,
    // which lists from the first page.
    return error == std::errc() && end == text.data() + text.size() && !text.empty() ? offset : 0;
}

// A JSON number's integer value; 0 when missing or no number.
int64_t totalOf(const nlohmann::json* value) {
    if (!value) return 0;
    // The JSON library counts unsigned numbers as integers too. They are kept out of this branch
    // because a value above the int64_t maximum would turn negative here.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
    if (value->is_number_unsigned()) {
        const uint64_t total = value->get<uint64_t>();
        // A huge total is held at the maximum, so it still reads as "more to come" in offsetCursor
        // instead of ending the listing.
        return total > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                     : int64_t(total);
    }
    if (value->is_number_float()) {
        const double total = std::trunc(value->get<double>());
        // Converting a double outside int64_t's range is undefined, so the bounds lie just inside
        // it. Written as a negation, the test refuses NaN as well.
        if (!(total > -9.2e18 && total < 9.2e18)) return 0;
        return int64_t(total);
    }
    return 0;
}

// The offset after this page while the total lies beyond it; none at the end,
// and none after a page that brought nothing, which would be asked again for ever.
std::optional<std::string> offsetCursor(int64_t offset, size_t rawEntries, int64_t total) {
    if (rawEntries == 0) return std::nullopt;
    if (int64_t(rawEntries) > std::numeric_limits<int64_t>::max() - offset) return std::nullopt;
    // At offset 200 with 200 entries and a total of 450 the next cursor is "400"; the 50 entries
    // found there reach 450 and end the listing.
    const int64_t next = offset + int64_t(rawEntries);
    return next < total ? std::optional<std::string>(std::to_string(next)) : std::nullopt;
}

// The Drive query literal: backslash and apostrophe escaped.
std::string driveQueryLiteral(const std::string& text) {
    // An unescaped apostrophe in the text would end the quoted literal early and change the query:
    // a'b becomes a\'b.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

CloudProviderItemPage listGoogleDriveFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                            const std::optional<std::string>& cursor, std::stop_token stop) {
    const std::string id = folderID == "/" ? "root" : folderID;
    // Drive returns just the fields named here, so nextPageToken has to be among them or every
    // listing would end after its first page.
    CloudFormItems query{
        {"q", "'" + driveQueryLiteral(id) + "' in parents and trashed=false"},
        {"fields", "nextPageToken,files(id,name,mimeType,size,version,md5Checksum,modifiedTime)"},
        {"pageSize", kPageSize},
        {"orderBy", "folder,name"},
    };
    // The token is added to the same query, since Drive expects the other parameters to stay
    // unchanged from page to page.
    if (cursor) query.emplace_back("pageToken", *cursor);
    const std::string url = cloudURL(authorized.settings().endpoints.googleDriveAPI, "/drive/v3/files", query);
    const nlohmann::json answer = listingAnswer(authorized.get(url, std::move(stop)));
    return {parsedItems(entryArray(answer, "files"), &googleDriveItem),
            nextCursor(cloudJSONStringMember(answer, "nextPageToken"), cursor)};
}

CloudProviderItemPage listOneDriveFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                         const std::optional<std::string>& cursor, std::stop_token stop) {
    const std::string& graph = authorized.settings().endpoints.microsoftGraph;
    std::string url;
    if (cursor) {
        const std::optional<CloudURLOrigin> origin = cloudURLOrigin(*cursor);
        // The cursor is a complete URL, so it decides which host the account's requester contacts.
        // Comparing the two optionals also refuses every cursor when the Graph base itself has no
        // readable origin.
        if (!origin || origin != cloudURLOrigin(graph)) throw CloudAccessError::invalidHTTPResponse();
        url = *cursor;
    } else {
        // Needed for the first page alone; a cursor URL already carries the folder and the query.
        const std::string id = folderID == "/" ? "root" : folderID;
        url = graph + "/v1.0/me/drive/items/" + cloudPathSegment(id) + "/children?$top=" + kPageSize +
              "&$select=id,name,size,folder,file,eTag,fileSystemInfo,lastModifiedDateTime";
    }
    const nlohmann::json answer = listingAnswer(authorized.get(url, std::move(stop)));
    return {parsedItems(entryArray(answer, "value"), &oneDriveItem),
            nextCursor(cloudJSONStringMember(answer, "@odata.nextLink"), cursor)};
}

CloudProviderItemPage listBoxFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                    const std::optional<std::string>& cursor, std::stop_token stop) {
    // Box names its root folder "0".
    const std::string id = folderID == "/" ? "0" : folderID;
    const int64_t offset = offsetOf(cursor);
    const std::string url = authorized.settings().endpoints.boxAPI + "/2.0/folders/" + cloudPathSegment(id) +
                            "/items?limit=" + kPageSize + "&offset=" + std::to_string(offset) +
                            "&fields=id,name,type,size,etag,file_version,sha1,content_modified_at,modified_at";
    const nlohmann::json answer = listingAnswer(authorized.get(url, std::move(stop)));
    const nlohmann::json* entries = entryArray(answer, "entries");
    // The offset advances by the raw entries, not the parsed ones. If 3 of 200 are declined, the
    // next page still starts 200 further on; counting 197 would fetch three entries twice.
    return {parsedItems(entries, &boxItem),
            offsetCursor(offset, entries ? entries->size() : 0, totalOf(cloudJSONMember(answer, "total_count")))};
}

CloudProviderItemPage listYandexDiskFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                           const std::optional<std::string>& cursor, std::stop_token stop) {
    const int64_t offset = offsetOf(cursor);
    // The folder ID is sent as the path itself, so "/" needs no replacement here. Sorting by name
    // keeps the order steady between pages, which offsets rely on.
    const std::string url =
        cloudURL(authorized.settings().endpoints.yandexDiskAPI, "/v1/disk/resources",
                 {{"path", folderID}, {"limit", kPageSize}, {"offset", std::to_string(offset)}, {"sort", "name"}});
    const nlohmann::json answer = listingAnswer(authorized.get(url, std::move(stop)));
    const nlohmann::json* embedded = cloudJSONObjectMember(answer, "_embedded");
    // Without an embedded object an empty one stands in, giving no entries, a total of 0 and so an
    // empty last page. The entries pointer below leads into this copy, which has to live until the
    // return.
    const nlohmann::json folder = embedded ? *embedded : nlohmann::json::object();
    const nlohmann::json* entries = entryArray(folder, "items");
    return {parsedItems(entries, &yandexDiskItem),
            offsetCursor(offset, entries ? entries->size() : 0, totalOf(cloudJSONMember(folder, "total")))};
}

}  // namespace tessarine
