/*
 * Feeds small JSON texts to the cloud layer's value readers and to the four providers' item
 * parsers, and compares the results with expected rows. Values are read leniently by kind but
 * strictly by form, so a malformed field becomes an empty optional instead of a wrong number. The
 * item tests build on that: a bad size or date costs the item just that field, whereas a missing
 * identity or name costs the whole item. Dates are seconds since 2001, and the date test needs
 * python3 on the path as its oracle.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cloudcore/cloud_item_parsers.h"
#include "cloudcore/cloud_json_values.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

// Throws on malformed text, so a mistyped row stops its test instead of passing as an empty value.
nlohmann::json parsed(const char* text) { return nlohmann::json::parse(text); }

// Numbers come back as text. An integer keeps its 64-bit digits, and a float with a whole value
// loses its fraction, so 1.0 gives "1". Booleans, null, arrays and objects give nothing.
TEST(CloudJSONValuesTest, StringValueOfStringsAndNumbersOnly) {
    const struct {
        const char* json;
        std::optional<std::string> expected;
    } rows[] = {{R"("abc")", "abc"},
                {"12", "12"},
                {"-12", "-12"},
                {"18446744073709551615", "18446744073709551615"},
                {"0.1", "0.1"},
                {"2.5e-07", "2.5e-07"},
                {"1.0", "1"},
                {"true", std::nullopt},
                {"null", std::nullopt},
                {"[1]", std::nullopt},
                {R"({"a":1})", std::nullopt}};
    for (const auto& row : rows) {
        const nlohmann::json value = parsed(row.json);
        EXPECT_EQ(cloudJSONStringValue(&value), row.expected) << row.json;
    }
    EXPECT_EQ(cloudJSONStringValue(nullptr), std::nullopt);
}

// A JSON number may be a float if it is whole and in range: 1e6 gives 1000000, while 1.5 and 1e20
// give nothing. Text is read more strictly, as digits after at most one sign, so "1e6" is refused
// though the number 1e6 is accepted. A minus sign passes just for zero.
TEST(CloudJSONValuesTest, UInt64ValueNeverWrapsOrTruncates) {
    const struct {
        const char* json;
        std::optional<uint64_t> expected;
    } rows[] = {{"0", 0},
                {"18446744073709551615", UINT64_MAX},
                {"18446744073709551616", std::nullopt},
                {"-1", std::nullopt},
                {"1.5", std::nullopt},
                {"1e6", 1000000},
                {"1e20", std::nullopt},
                {"true", std::nullopt},
                {R"("1048576")", 1048576},
                {R"("+12")", 12},
                {R"("-0")", 0},
                {R"("-00")", 0},
                {R"("-1")", std::nullopt},
                {R"("12 ")", std::nullopt},
                {R"(" 12")", std::nullopt},
                {R"("1e6")", std::nullopt},
                {R"("")", std::nullopt},
                {R"("+")", std::nullopt},
                {R"("+-1")", std::nullopt},
                {R"("18446744073709551615")", UINT64_MAX},
                {R"("18446744073709551616")", std::nullopt},
                {"null", std::nullopt}};
    for (const auto& row : rows) {
        const nlohmann::json value = parsed(row.json);
        EXPECT_EQ(cloudJSONUInt64Value(&value), row.expected) << row.json;
    }
}

TEST(CloudJSONValuesTest, DatesOfRFC3339AgreeWithPython) {
    const char* dates[] = {"1985-04-12T23:20:50.52Z",  "1996-12-19T16:39:57-08:00", "1937-01-01T12:00:27.87+00:20",
                           "2024-05-01T10:20:30.123Z", "2024-05-01T10:20:30Z",      "2024-02-29T00:00:00+14:00"};
    std::string list;
    // The double quotes make Python string literals. They reach Python unchanged because the whole
    // script stands in single quotes for the shell.
    for (const char* date : dates) list += std::string(list.empty() ? "" : ",") + "\"" + date + "\"";
    // Python's own reader of the same texts, as seconds since 2001.
    std::istringstream oracle(testing::run(
        "python3 -c 'import datetime as d\nfor t in [" + list +
        "]: print(repr(d.datetime.fromisoformat(t.replace(\"Z\", \"+00:00\")).timestamp() - 978307200))'"));
    // The script prints one line per date in list order, so both loops must walk the same array.
    for (const char* date : dates) {
        double expected = 0;
        ASSERT_TRUE(oracle >> expected) << date;
        const nlohmann::json value = date;
        const std::optional<CloudDate> read = cloudISO8601Date(&value);
        ASSERT_TRUE(read) << date;
        EXPECT_NEAR(*read, expected, 1e-6) << date;
    }
    // A leap second is the next minute's first second.
    const nlohmann::json leap = "1990-12-31T23:59:60Z";
    // 15:59:60 at eight hours behind UTC is 23:59:60 in UTC, so the leap second must be recognised
    // together with its offset.
    const nlohmann::json leapWithOffset = "1990-12-31T15:59:60-08:00";
    const nlohmann::json nextMinute = "1991-01-01T00:00:00Z";
    EXPECT_EQ(cloudISO8601Date(&leap), cloudISO8601Date(&nextMinute));
    EXPECT_EQ(cloudISO8601Date(&leapWithOffset), cloudISO8601Date(&nextMinute));

    // The refusals in order: no time, no offset, a space for the T, month 13, 29 February in a
    // common year, hour 24, a point without digits, an offset without its colon, a trailing space,
    // and empty text.
    for (const char* refused :
         {"2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
          "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30+0100", "2024-05-01T10:20:30Z ", ""}) {
        const nlohmann::json value = refused;
        EXPECT_EQ(cloudISO8601Date(&value), std::nullopt) << refused;
    }
    const nlohmann::json number = 12;
    EXPECT_EQ(cloudISO8601Date(&number), std::nullopt);
}

TEST(CloudItemParsersTest, GoogleDriveVersionIsARevisionOfFilesOnly) {
    const std::optional<CloudProviderItem> folder = googleDriveItem(
        parsed(R"({"id":"F","name":"Docs","mimeType":"application/vnd.google-apps.folder","version":"12"})"));
    ASSERT_TRUE(folder);
    // The positional values are id, name, folderID, isFolder, size, revision, metadataRevision,
    // checksum and modifiedAt. The version "12" therefore stands as metadataRevision alone, and a
    // folder has no revision.
    EXPECT_EQ(*folder, (CloudProviderItem{"F", "Docs", "F", true, std::nullopt, std::nullopt, "12", std::nullopt,
                                          std::nullopt}));

    const std::optional<CloudProviderItem> file = googleDriveItem(
        parsed(R"({"id":"A","name":"a.tvc","mimeType":"application/vnd.google-apps.document","version":"12",
                   "size":"1048576","md5Checksum":"abc","modifiedTime":"2024-05-01T10:20:30.123Z"})"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isFolder);
    EXPECT_EQ(file->revision, "12");
    EXPECT_EQ(file->metadataRevision, "12");
    EXPECT_EQ(file->size, 1048576u);
    EXPECT_EQ(file->checksum, "abc");
    ASSERT_TRUE(file->modifiedAt);
    // 10:20:30Z on that day is 1714558830 in Unix time; less the 978307200 seconds up to 2001 that
    // leaves 736251630, and the milliseconds survive as the fraction.
    EXPECT_NEAR(*file->modifiedAt, 736251630.123, 1e-6);

    // The item is dereferenced without a check because an unusable size must not cost the item
    // itself.
    for (const char* size : {R"("-1")", R"("1e6")", "null", R"("")"}) {
        const std::string text = std::string(R"({"id":"A","name":"a","size":)") + size + "}";
        EXPECT_EQ(googleDriveItem(parsed(text.c_str()))->size, std::nullopt) << size;
    }
    // An item needs both id and name, and the id must be a JSON string: the number 1 is not turned
    // into "1" here, unlike a version or etag.
    EXPECT_EQ(googleDriveItem(parsed(R"({"id":"A"})")), std::nullopt);
    EXPECT_EQ(googleDriveItem(parsed(R"({"id":1,"name":"a"})")), std::nullopt);
}

TEST(CloudItemParsersTest, OneDriveFolderHashesAndDateFallback) {
    const std::optional<CloudProviderItem> folder =
        oneDriveItem(parsed(R"({"id":"D","name":"dir","folder":{},"eTag":"e1"})"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isFolder);
    EXPECT_EQ(folder->revision, std::nullopt);
    EXPECT_EQ(folder->metadataRevision, "e1");

    // The empty fileSystemInfo holds no date, so the outer lastModifiedDateTime is used. The eTag
    // serves as the file's revision.
    const std::optional<CloudProviderItem> noHashes = oneDriveItem(parsed(
        R"({"id":"X","name":"x","file":{},"eTag":"e2","fileSystemInfo":{},"lastModifiedDateTime":"2024-05-01T10:20:30Z"})"));
    ASSERT_TRUE(noHashes);
    EXPECT_EQ(noHashes->checksum, std::nullopt);
    EXPECT_EQ(noHashes->revision, "e2");
    EXPECT_EQ(noHashes->modifiedAt, 736251630.0);

    // The two dates differ by one second to show which wins: the one in fileSystemInfo, ending in
    // 31.
    const std::optional<CloudProviderItem> hashed = oneDriveItem(parsed(
        R"({"id":"Y","name":"y","size":30,"file":{"hashes":{"sha1Hash":"S"}},
            "fileSystemInfo":{"lastModifiedDateTime":"2024-05-01T10:20:31Z"},"lastModifiedDateTime":"2024-05-01T10:20:30Z"})"));
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->checksum, "S");
    EXPECT_EQ(hashed->size, 30u);
    EXPECT_EQ(hashed->modifiedAt, 736251631.0);
}

TEST(CloudItemParsersTest, BoxTypesVersionsAndNumericEtag) {
    // An unreadable content_modified_at falls back to modified_at. 10:20:30 at one hour behind UTC
    // is 11:20:30Z, hence the 3600 added below. The numeric etag 3 becomes the text "3".
    const std::optional<CloudProviderItem> link =
        boxItem(parsed(R"({"id":"7","name":"l","type":"web_link","etag":3,"file_version":{"id":"v9"},"sha1":"h",
                   "content_modified_at":"bad","modified_at":"2024-05-01T10:20:30-01:00"})"));
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->isFolder);
    EXPECT_EQ(link->revision, "v9");
    EXPECT_EQ(link->metadataRevision, "3");
    EXPECT_EQ(link->checksum, "h");
    EXPECT_EQ(link->modifiedAt, 736251630.0 + 3600);

    // A file_version on a folder is ignored; the etag still fills metadataRevision.
    const std::optional<CloudProviderItem> folder =
        boxItem(parsed(R"({"id":"0","name":"All Files","type":"folder","etag":"1","file_version":{"id":"v"}})"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isFolder);
    EXPECT_EQ(folder->revision, std::nullopt);
    EXPECT_EQ(folder->metadataRevision, "1");
    // The type is compared with its case, so "Folder" still yields an item, but not a folder.
    EXPECT_FALSE(boxItem(parsed(R"({"id":"1","name":"f","type":"Folder"})"))->isFolder);
}

TEST(CloudItemParsersTest, YandexDiskPathIsTheIdentityAndRevisionMayBeANumber) {
    // The sixteen digits of the revision must come through whole, without an exponent or rounding.
    const std::optional<CloudProviderItem> folder =
        yandexDiskItem(parsed(R"({"path":"disk:/a","name":"a","type":"dir","revision":1714558830123456})"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->id, "disk:/a");
    EXPECT_EQ(folder->folderID, "disk:/a");
    EXPECT_TRUE(folder->isFolder);
    EXPECT_EQ(folder->revision, std::nullopt);
    EXPECT_EQ(folder->metadataRevision, "1714558830123456");

    const std::optional<CloudProviderItem> file =
        yandexDiskItem(parsed(R"({"path":"disk:/a/b.tvc","name":"b.tvc","type":"file","revision":5,"md5":"m","size":9,
                   "modified":"2024-05-01T10:20:30+00:00"})"));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file,
              (CloudProviderItem{"disk:/a/b.tvc", "b.tvc", "disk:/a/b.tvc", false, 9u, "5", "5", "m", 736251630.0}));
    // An id field is no substitute for the path, so this object yields no item.
    EXPECT_EQ(yandexDiskItem(parsed(R"({"id":"x","name":"n"})")), std::nullopt);
}

}  // namespace
}  // namespace tessarine
