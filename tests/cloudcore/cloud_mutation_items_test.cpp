/*
 * Checks how StandardCloudMutationClient turns a provider's answer about one file or folder into a
 * CloudProviderItem. The Google Drive, OneDrive and Box calls take parsed JSON, while the Yandex
 * Disk call takes the raw body and can fail on it. The tables hold small answers next to the
 * fields expected from them, and the JSON text serves as the trace, so a failure names its row.
 * The tests share nothing but constants and two small builders, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {
namespace {

using Client = StandardCloudMutationClient;

// Throws on malformed text, so a slip in a row's JSON ends the test with an error and isn't
// mistaken for an answer that lacks fields.
nlohmann::json itemJSON(const char* text) { return nlohmann::json::parse(text); }

// yandexItem does its own parsing, so its input is built from plain text that need not be valid
// JSON.
CloudBytes itemBody(const std::string& text) { return CloudBytes(text.begin(), text.end()); }

// 2024-05-01T10:20:30Z as the cloud layer counts.
constexpr CloudDate kItemDate = 1714558830.0 - kCloudReferenceDateOffset;

// A folder is recognised by the exact MIME type: "folder2" at the end makes a file. Folders get a
// metadata revision but no content revision, while for files "version" fills both. Sizes may be a
// number or a decimal string; "-5" and "12a" give no size at all, not a wrapped value or a partial
// 12.
TEST(CloudMutationItemsTest, GoogleDriveResources) {
    const struct {
        const char* json;
        bool isFolder;
        std::optional<uint64_t> size;
        std::optional<std::string> revision;
        std::optional<std::string> metadataRevision;
    } rows[] = {
        {R"({"id":"f","mimeType":"application/vnd.google-apps.folder","version":"12"})", true, {}, {}, "12"},
        {R"({"id":"a","mimeType":"text/plain","version":12,"size":"1048576"})", false, 1048576, "12", "12"},
        {R"({"id":"a","version":"12","size":"-5"})", false, {}, "12", "12"},
        {R"({"id":"a","size":"12a"})", false, {}, {}, {}},
        {R"({"id":"a","size":7,"mimeType":"application/vnd.google-apps.folder2"})", false, 7, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const CloudProviderItem item = Client::googleItem(itemJSON(row.json));
        EXPECT_EQ(item.isFolder, row.isFolder);
        EXPECT_EQ(item.size, row.size);
        EXPECT_EQ(item.revision, row.revision);
        EXPECT_EQ(item.metadataRevision, row.metadataRevision);
    }
    // folderID is the item's own id, even though the answer names "p" as a parent.
    const CloudProviderItem full = Client::googleItem(itemJSON(
        R"({"id":"x1","name":"a.txt","md5Checksum":"abc","modifiedTime":"2024-05-01T10:20:30.000Z","parents":["p"]})"));
    EXPECT_EQ(full.id, "x1");
    EXPECT_EQ(full.folderID, "x1");
    EXPECT_EQ(full.name, "a.txt");
    EXPECT_EQ(full.checksum, "abc");
    EXPECT_EQ(full.modifiedAt, kItemDate);
    // Never a failure: what is missing stays empty.
    EXPECT_EQ(Client::googleItem(itemJSON(R"({"id":5,"name":["x"]})")), CloudProviderItem{});
}

// The presence of the "folder" key decides, so even a null value makes a folder. The date inside
// "fileSystemInfo" wins over the outer one, but an unreadable one such as "yesterday" falls back
// to it. 12:20:30+02:00 is the same instant as 10:20:30Z, hence kItemDate in both rows.
TEST(CloudMutationItemsTest, OneDriveItems) {
    const struct {
        const char* json;
        bool isFolder;
        std::optional<std::string> revision;
        std::optional<std::string> checksum;
        std::optional<CloudDate> modifiedAt;
    } rows[] = {
        {R"({"id":"d","folder":{"childCount":0},"eTag":"e1"})", true, "e1", {}, {}},
        {R"({"id":"d","folder":null,"eTag":"e1"})", true, "e1", {}, {}},
        {R"({"id":"f","eTag":"e2","file":{"hashes":{"sha1Hash":"AB"}}})", false, "e2", "AB", {}},
        {R"({"id":"f","file":{}})", false, {}, {}, {}},
        {R"({"id":"f"})", false, {}, {}, {}},
        {R"({"id":"f","fileSystemInfo":{"lastModifiedDateTime":"yesterday"},)"
         R"("lastModifiedDateTime":"2024-05-01T10:20:30Z"})",
         false,
         {},
         {},
         kItemDate},
        {R"({"id":"f","fileSystemInfo":{"lastModifiedDateTime":"2024-05-01T12:20:30+02:00"},)"
         R"("lastModifiedDateTime":"2020-01-01T00:00:00Z"})",
         false,
         {},
         {},
         kItemDate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const CloudProviderItem item = Client::oneDriveItem(itemJSON(row.json));
        EXPECT_EQ(item.isFolder, row.isFolder);
        EXPECT_EQ(item.revision, row.revision);
        // The eTag serves as content revision and metadata revision alike, so one expected value
        // covers both.
        EXPECT_EQ(item.metadataRevision, row.revision);
        EXPECT_EQ(item.checksum, row.checksum);
        EXPECT_EQ(item.modifiedAt, row.modifiedAt);
    }
}

// The content revision comes from "file_version" and is left empty for folders, even when the
// answer has one. The etag feeds only the metadata revision and doesn't stand in for a missing
// file version. A numeric etag 3 becomes the text "3".
TEST(CloudMutationItemsTest, BoxItems) {
    const struct {
        const char* json;
        bool isFolder;
        std::optional<std::string> revision;
        std::optional<std::string> metadataRevision;
        std::optional<CloudDate> modifiedAt;
    } rows[] = {
        {R"({"id":"1","type":"folder","etag":"0","file_version":{"id":"v"}})", true, {}, "0", {}},
        {R"({"id":"2","type":"file","etag":3,"file_version":{"id":"v9"}})", false, "v9", "3", {}},
        {R"({"id":"2","type":"file","etag":"4"})", false, {}, "4", {}},
        // A copy answer has no "content_modified_at".
        {R"({"id":"2","type":"file","modified_at":"2024-05-01T10:20:30Z"})", false, {}, {}, kItemDate},
        {R"({"id":"2","content_modified_at":"2024-05-01T10:20:30.5Z","modified_at":"2020-01-01T00:00:00Z"})",
         false,
         {},
         {},
         kItemDate + 0.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const CloudProviderItem item = Client::boxItem(itemJSON(row.json));
        EXPECT_EQ(item.isFolder, row.isFolder);
        EXPECT_EQ(item.revision, row.revision);
        EXPECT_EQ(item.metadataRevision, row.metadataRevision);
        // Exact comparison works here because the only fraction used, 0.5, has an exact binary
        // form.
        EXPECT_EQ(item.modifiedAt, row.modifiedAt);
    }
    EXPECT_EQ(Client::boxItem(itemJSON(R"({"id":"3","sha1":"c0"})")).checksum, "c0");
}

// Goes through googleItem to reach the date parsing. An offset of +02:00 means the instant lies
// two hours earlier in UTC, so 7200 seconds are taken off. A day without a time gives no date.
TEST(CloudMutationItemsTest, DatesWithFractionsAndOffsetsButNotDatesAlone) {
    const struct {
        const char* text;
        std::optional<CloudDate> date;
    } rows[] = {
        {"2024-05-01T10:20:30.5Z", kItemDate + 0.5},
        {"2024-05-01T10:20:30.123Z", kItemDate + 0.123},
        {"2024-05-01T10:20:30Z", kItemDate},
        {"2024-05-01T10:20:30+02:00", kItemDate - 7200},
        {"2024-05-01", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const nlohmann::json object = {{"id", "a"}, {"modifiedTime", row.text}};
        const std::optional<CloudDate> date = Client::googleItem(object).modifiedAt;
        // Stops at a mismatch, so row.date is known to hold a value when it is dereferenced below.
        ASSERT_EQ(date.has_value(), row.date.has_value());
        if (date) {
            // 0.123 has no exact binary form, so parsing and adding may round differently; a
            // microsecond of slack absorbs that.
            EXPECT_NEAR(*date, *row.date, 1e-6);
        }
    }
}

TEST(CloudMutationItemsTest, YandexDiskBodies) {
    // The path doubles as id and folder id. Without a "name" the last path component is used, here
    // "b.txt", and the numeric revision 1714 is kept as text.
    const CloudProviderItem file = Client::yandexItem(itemBody(
        R"({"path":"disk:/a/b.txt","type":"file","size":5,"revision":1714,"md5":"ABC","modified":"2024-05-01T10:20:30+00:00"})"));
    EXPECT_EQ(file.id, "disk:/a/b.txt");
    EXPECT_EQ(file.folderID, "disk:/a/b.txt");
    EXPECT_EQ(file.name, "b.txt");
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.revision, "1714");
    EXPECT_EQ(file.metadataRevision, "1714");
    EXPECT_EQ(file.checksum, "ABC");
    EXPECT_EQ(file.modifiedAt, kItemDate);

    // An explicit name wins over the path's "New". A folder's revision goes to the metadata
    // revision alone. The next unnamed row shows that a trailing slash is dropped before the last
    // component is taken.
    const CloudProviderItem folder =
        Client::yandexItem(itemBody(R"({"path":"disk:/a/New/","name":"Named","type":"dir","revision":"7"})"));
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.name, "Named");
    EXPECT_EQ(folder.revision, std::nullopt);
    EXPECT_EQ(folder.metadataRevision, "7");
    EXPECT_EQ(Client::yandexItem(itemBody(R"({"path":"disk:/a/New/"})")).name, "New");

    // These texts are valid JSON but carry no usable path, which is reported as an invalid HTTP
    // response. Text that can't be parsed raises RecordDecodingError instead, so callers see two
    // error types.
    for (const std::string text : {R"({"path":5})", "[]", R"({"name":"x"})", R"({"href":"http://x/"})"}) {
        SCOPED_TRACE(text);
        try {
            Client::yandexItem(itemBody(text));
            ADD_FAILURE() << "no error";
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error, CloudAccessError::invalidHTTPResponse());
        }
    }
    EXPECT_THROW(Client::yandexItem(itemBody("")), RecordDecodingError);
}

}  // namespace
}  // namespace tessarine
