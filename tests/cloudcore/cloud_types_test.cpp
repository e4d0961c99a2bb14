/*
 * Checks the provider table, the client ID lookup, the token expiry rule and the JSON form of
 * locators, credentials and accounts. The record tests encode a value, often pass it through text
 * as storage would, decode it and compare the result with the start value. Optional members are
 * left out when absent, while a null is read back as absent. Malformed records have to end in a
 * RecordDecodingError instead of a half-filled value.
 */
#include <gtest/gtest.h>

#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_json_records.h"
#include "cloudcore/cloud_types.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

TEST(CloudProviderKindTest, RawValuesNamesAndUploadDatesFollowTheDeclarationOrder) {
    struct Row {
        CloudProviderKind provider;
        const char* raw;
        const char* name;
        bool keepsDates;
    };
    // The rows stand in the order expected of kAllCloudProviders, because the loop compares both
    // by index. A provider added or moved there needs the same change here.
    const Row rows[] = {{CloudProviderKind::googleDrive, "googleDrive", "Google Drive", true},
                        {CloudProviderKind::dropbox, "dropbox", "Dropbox", true},
                        {CloudProviderKind::oneDrive, "oneDrive", "OneDrive", true},
                        {CloudProviderKind::box, "box", "Box", true},
                        {CloudProviderKind::yandexDisk, "yandexDisk", "Yandex Disk", false}};
    // This has to be an ASSERT: with different sizes the loop below could read past the end of
    // kAllCloudProviders.
    ASSERT_EQ(kAllCloudProviders.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(kAllCloudProviders[i], rows[i].provider);
        EXPECT_EQ(cloudProviderRawValue(rows[i].provider), rows[i].raw);
        EXPECT_EQ(cloudProviderDisplayName(rows[i].provider), rows[i].name);
        EXPECT_EQ(cloudProviderPreservesContentModificationDateOnUpload(rows[i].provider), rows[i].keepsDates);
        EXPECT_EQ(cloudProviderFromRawValue(rows[i].raw), rows[i].provider);
    }
    // The lookup is exact. Another case, as in "yandexdisk", or a trailing blank, as in "box ",
    // gives no provider.
    for (const char* unknown : {"GoogleDrive", "", "yandexdisk", "box ", "icloud"}) {
        EXPECT_EQ(cloudProviderFromRawValue(unknown), std::nullopt) << unknown;
    }
}

TEST(CloudServiceConfigurationTest, ClientIDOfEachProviderAndDropboxUsesItsAppKey) {
    // The values are assigned by position, with the Dropbox key first. They all differ, so a
    // swapped field or a wrong branch in clientID shows up in the checks below.
    const CloudServiceConfiguration configuration{"dbx-key",           "google",           "onedrive",  "box", "yandex",
                                                  "https://box.proxy", "https://ya.proxy", "Files.Read"};
    EXPECT_EQ(configuration.clientID(CloudProviderKind::dropbox), "dbx-key");
    EXPECT_EQ(configuration.clientID(CloudProviderKind::googleDrive), "google");
    EXPECT_EQ(configuration.clientID(CloudProviderKind::oneDrive), "onedrive");
    EXPECT_EQ(configuration.clientID(CloudProviderKind::box), "box");
    EXPECT_EQ(configuration.clientID(CloudProviderKind::yandexDisk), "yandex");
}

TEST(CloudOAuthCredentialTest, UsableOnlyWithATokenThatOutlivesTheLeeway) {
    const CloudDate t = 700000000.25;
    struct Row {
        std::string token;
        std::optional<CloudDate> expiry;
        bool usable;
    };
    // The expiry must lie strictly beyond now plus the leeway. With 60 seconds of leeway, t + 60
    // is too early and t + 60.5 is enough. A token without an expiry counts as usable.
    const Row rows[] = {{"tok", t + 60, false},    {"tok", t + 60.5, true}, {"tok", std::nullopt, true},
                        {"", std::nullopt, false}, {"", t + 3600, false},   {"tok", t - 1, false}};
    for (const Row& row : rows) {
        const CloudOAuthCredential credential{row.token, std::nullopt, row.expiry};
        // The -1 only gives the failure message a number when there is no expiry; it plays no part
        // in the check.
        EXPECT_EQ(credential.hasUsableAccessToken(t, 60), row.usable)
            << "token '" << row.token << "' expiry " << row.expiry.value_or(-1) - t;
    }
}

TEST(CloudRecordJSONTest, LocatorRoundTripsAndLeavesOutAnAbsentRevision) {
    // The size is 0 here, and it must still be written: only the revision may be left out.
    const CloudObjectLocator bare{CloudProviderKind::box, "acct", "f1", "Disk.tvc", 0};
    const nlohmann::json encoded = cloudLocatorJSON(bare);
    EXPECT_FALSE(encoded.contains("revision"));
    EXPECT_EQ(encoded, nlohmann::json::parse(
                           R"({"provider":"box","accountID":"acct","fileID":"f1","displayName":"Disk.tvc","size":0})"));
    EXPECT_EQ(decodeCloudLocator(encoded), bare);

    const CloudObjectLocator full{CloudProviderKind::yandexDisk, "a", "disk:/x.tvc", "x.tvc", UINT64_MAX,
                                  std::string("rev-7")};
    // Going through text proves that the largest size survives. 2^64 - 1 has no exact double, so a
    // detour through floating point would change the digits checked below.
    const nlohmann::json reread = nlohmann::json::parse(cloudLocatorJSON(full).dump());
    EXPECT_EQ(reread.at("size").dump(), "18446744073709551615");
    EXPECT_EQ(decodeCloudLocator(reread), full);

    // A null revision means the same as a missing one, and a key the decoder does not know is
    // ignored.
    nlohmann::json nullRevision = encoded;
    nullRevision["revision"] = nullptr;
    nullRevision["unknown"] = 1;
    EXPECT_EQ(decodeCloudLocator(nullRevision), bare);
}

TEST(CloudRecordJSONTest, LocatorDecodingRefusesBadProvidersSizesAndMissingKeys) {
    // Each text breaks one rule. "Box" differs from the raw value only in case, and
    // 18446744073709551616 is 2^64, one more than the size can hold. Sizes that are negative,
    // fractional or quoted are refused instead of converted. A revision may be null or missing,
    // but a number there is an error.
    const char* refused[] = {
        R"({"provider":"Box","accountID":"a","fileID":"f","displayName":"d","size":0})",
        R"({"provider":"box","accountID":"a","fileID":"f","displayName":"d","size":-1})",
        R"({"provider":"box","accountID":"a","fileID":"f","displayName":"d","size":1.5})",
        R"({"provider":"box","accountID":"a","fileID":"f","displayName":"d","size":18446744073709551616})",
        R"({"provider":"box","accountID":"a","fileID":"f","displayName":"d","size":"12"})",
        R"({"provider":"box","accountID":"a","fileID":"f","displayName":"d"})",
        R"({"provider":"box","accountID":"a","fileID":"f","size":3})",
        R"({"provider":"box","accountID":"a","fileID":7,"displayName":"d","size":3})",
        R"({"provider":"box","accountID":"a","fileID":"f","displayName":"d","size":3,"revision":5})",
        R"(["box"])",
    };
    for (const char* text : refused) {
        EXPECT_THROW(decodeCloudLocator(nlohmann::json::parse(text)), RecordDecodingError) << text;
    }
}

TEST(CloudRecordJSONTest, CredentialExpiryIsSecondsSince2001) {
    // 2024-05-01T10:20:30.5Z as Unix time, from python's datetime.
    const std::string unixText = testing::run(
        "python3 -c 'import datetime as d; print(repr(d.datetime(2024,5,1,10,20,30,500000,d.timezone.utc)"
        ".timestamp()))'");
    // stod stops at the newline that python prints after the number.
    const double unixTime = std::stod(unixText);
    // 978307200 is the Unix time of 2001-01-01T00:00:00Z. Here 1714558830.5 - 978307200 gives
    // 736251630.5, the number the record must hold.
    const CloudOAuthCredential credential{"access", std::string("refresh"), unixTime - 978307200};
    const nlohmann::json encoded = cloudCredentialJSON(credential);
    EXPECT_DOUBLE_EQ(encoded.at("expiresAt").get<double>(), 736251630.5);
    // What python reads back from the stored number is the same instant.
    const std::string back = testing::run(
        "python3 -c 'import datetime as d; print(d.datetime(2001,1,1,tzinfo=d.timezone.utc)"
        " + d.timedelta(seconds=" +
        encoded.at("expiresAt").dump() + "))'");
    EXPECT_EQ(back, "2024-05-01 10:20:30.500000+00:00\n");
    // The comparison is exact, so the half second must survive both the encoding and the text
    // form.
    EXPECT_EQ(decodeCloudCredential(nlohmann::json::parse(encoded.dump())), credential);

    const CloudOAuthCredential bare{"only", std::nullopt, std::nullopt};
    EXPECT_EQ(cloudCredentialJSON(bare), nlohmann::json::parse(R"({"accessToken":"only"})"));
    // Nulls for the optional members decode to the same value as leaving them out.
    EXPECT_EQ(decodeCloudCredential(nlohmann::json::parse(R"({"accessToken":"only","refreshToken":null,
                                                            "expiresAt":null})")),
              bare);
    // An expiry of the wrong type is an error, not an absent expiry, which would make the token
    // look as if it did not expire. The access token is the one required member.
    EXPECT_THROW(decodeCloudCredential(nlohmann::json::parse(R"({"accessToken":"a","expiresAt":"soon"})")),
                 RecordDecodingError);
    EXPECT_THROW(decodeCloudCredential(nlohmann::json::parse(R"({"refreshToken":"r"})")), RecordDecodingError);
}

TEST(CloudRecordJSONTest, AccountRoundTripsWithAndWithoutEmail) {
    // One account has an email and the other has none, so both shapes of the record are covered by
    // the same checks.
    for (const CloudAccountRecord& account :
         {CloudAccountRecord{CloudProviderKind::oneDrive, "id-1", "Ann", std::string("ann@example.org")},
          CloudAccountRecord{CloudProviderKind::dropbox, "", "", std::nullopt}}) {
        const nlohmann::json encoded = nlohmann::json::parse(cloudAccountJSON(account).dump());
        EXPECT_EQ(encoded.contains("email"), account.email.has_value());
        EXPECT_EQ(decodeCloudAccount(encoded), account);
    }
    // An account with an unknown provider is refused as a whole, although its other members are
    // well formed.
    EXPECT_THROW(decodeCloudAccount(nlohmann::json::parse(R"({"provider":"x","accountID":"a","displayName":"d"})")),
                 RecordDecodingError);
}

}  // namespace
}  // namespace tessarine
