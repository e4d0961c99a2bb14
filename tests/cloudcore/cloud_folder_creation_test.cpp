#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors/cancellation_error.h"
#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "tests/cloudcore/cloud_mutation_account.h"

namespace tessarine {
namespace {

using testing::FakeDriveItem;
using testing::FakeHTTPAnswer;
using testing::MutationAccount;
using testing::mutationFailure;

constexpr const char* kCreatedFolderType = "application/vnd.google-apps.folder";

std::string sentQueryItem(const testing::FakeHTTPRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.query) {
        if (key == name) return value;
    }
    return "<none>";
}

TEST(CloudFolderCreationTest, GoogleRepeatedWithTheSameIdentifierFindsTheFirstFolder) {
    MutationAccount account(CloudProviderKind::googleDrive);
    const CloudProviderItem first = account.client.createFolder("/", "Photos", "creation-1", {});
    EXPECT_TRUE(first.isFolder);
    EXPECT_EQ(first.name, "Photos");
    ASSERT_EQ(account.sent("GET", "/drive/v3/files").size(), 2u);
    const auto posts = account.sent("POST", "/drive/v3/files");
    ASSERT_EQ(posts.size(), 1u);
    // The digest, never the identifier, is stored; "/" is "root" in the body and the query.
    EXPECT_EQ(nlohmann::json::parse(posts[0].body),
              (nlohmann::json{{"name", "Photos"},
                              {"mimeType", kCreatedFolderType},
                              {"parents", {"root"}},
                              {"appProperties", {{"tvmCreateID", sha256Hex("creation-1")}}}}));
    EXPECT_EQ(sentQueryItem(posts[0], "fields"), StandardCloudMutationClient::kGoogleItemFields);
    const auto lookups = account.sent("GET", "/drive/v3/files");
    EXPECT_EQ(sentQueryItem(lookups[0], "q"),
              "'root' in parents and trashed=false and appProperties has { key='tvmCreateID' "
              "and value='" +
                  sha256Hex("creation-1") + "' }");
    EXPECT_EQ(sentQueryItem(lookups[1], "q"), "'root' in parents and trashed=false and name='Photos'");
    EXPECT_EQ(sentQueryItem(lookups[1], "pageSize"), "2");

    const CloudProviderItem again = account.client.createFolder("/", "Photos", "creation-1", {});
    EXPECT_EQ(again, first);
    EXPECT_EQ(account.sent("GET", "/drive/v3/files").size(), 3u);
    EXPECT_EQ(account.sent("POST", "/drive/v3/files").size(), 1u);
}

TEST(CloudFolderCreationTest, GoogleNamesakesAndTaggedItems) {
    const struct {
        const char* label;
        FakeDriveItem existing;
        std::optional<CloudAccessError> failure;
        size_t posts;
    } rows[] = {
        {"a tagged folder renamed since",
         {.name = "Renamed", .parent = "root", .isFolder = true, .appProperties = {{"tvmCreateID", "TAG"}}},
         CloudAccessError::filenameCollision(),
         0},
        {"a tagged file of the name",
         {.name = "New", .parent = "root", .appProperties = {{"tvmCreateID", "TAG"}}},
         CloudAccessError::filenameCollision(),
         0},
        {"an untagged folder of the name",
         {.name = "New", .parent = "root", .isFolder = true},
         CloudAccessError::filenameCollision(),
         0},
        {"a file of the name", {.name = "New", .parent = "root"}, CloudAccessError::filenameCollision(), 0},
        {"a namesake in the trash", {.name = "New", .parent = "root", .isFolder = true, .trashed = true}, {}, 1},
        {"a namesake elsewhere", {.name = "New", .parent = "other", .isFolder = true}, {}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::googleDrive);
        FakeDriveItem existing = row.existing;
        if (existing.appProperties.count("tvmCreateID")) existing.appProperties["tvmCreateID"] = sha256Hex("c");
        account.drive.add(existing);
        const auto failure = mutationFailure([&] { account.client.createFolder("/", "New", "c", {}); });
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(account.sent("POST", "/drive/v3/files").size(), row.posts);
    }
}

TEST(CloudFolderCreationTest, AnIdentifierReusedForAnotherNameCollides) {
    MutationAccount account(CloudProviderKind::googleDrive);
    account.client.createFolder("/", "First", "reused", {});
    EXPECT_EQ(mutationFailure([&] { account.client.createFolder("/", "Second", "reused", {}); }),
              CloudAccessError::filenameCollision());
    EXPECT_EQ(account.client.createFolder("/", "Second", "fresh", {}).name, "Second");
}

TEST(CloudFolderCreationTest, NamesAreEscapedInQueriesAndRawInBodies) {
    const std::string name = "a'b\\c";
    {
        MutationAccount account(CloudProviderKind::googleDrive);
        // A parent identifier holding "'" must not change the query either.
        const std::string parent = account.drive.add({.id = "p'1", .name = "P", .parent = "root", .isFolder = true});
        account.drive.add({.name = name, .parent = "root", .isFolder = true});
        const CloudProviderItem made = account.client.createFolder(parent, name, "c", {});
        EXPECT_EQ(made.name, name);
        const auto lookups = account.sent("GET", "/drive/v3/files");
        ASSERT_EQ(lookups.size(), 2u);
        EXPECT_EQ(sentQueryItem(lookups[1], "q"), "'p\\'1' in parents and trashed=false and name='a\\'b\\\\c'");
        const auto posts = account.sent("POST", "/drive/v3/files");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(posts[0].body).at("name"), name);
        EXPECT_EQ(nlohmann::json::parse(posts[0].body).at("parents"), nlohmann::json({parent}));
    }
    {
        MutationAccount account(CloudProviderKind::oneDrive);
        account.drive.add({.name = name, .parent = "root", .isFolder = true});
        EXPECT_EQ(account.client.createFolder("/", name, "c", {}).name, name);
        const auto posts = account.sent("POST", "/v1.0/me/drive/items/root/children");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(
            nlohmann::json::parse(posts[0].body),
            (nlohmann::json{
                {"name", name}, {"folder", nlohmann::json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}}));
        const auto lookups = account.sent("GET", "/v1.0/me/drive/items/root/children");
        ASSERT_EQ(lookups.size(), 1u);
        EXPECT_EQ(sentQueryItem(lookups[0], "$filter"), "name eq 'a''b\\c'");
        EXPECT_EQ(sentQueryItem(lookups[0], "$top"), "2");
    }
}

TEST(CloudFolderCreationTest, OneDriveAndBoxConflictsFindTheFolderOrCollide) {
    const struct {
        CloudProviderKind provider;
        const char* createPath;
        const char* lookupPath;
    } providers[] = {
        {CloudProviderKind::oneDrive, "/v1.0/me/drive/items/root/children", "/v1.0/me/drive/items/root/children"},
        {CloudProviderKind::box, "/2.0/folders", "/2.0/folders/0/items"},
    };
    for (const auto& provider : providers) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider.provider)));
        for (const bool existingIsFolder : {true, false}) {
            MutationAccount account(provider.provider);
            const std::string id = account.drive.add(
                {.name = "New", .parent = account.drive.rootID(), .isFolder = existingIsFolder, .bytes = "x"});
            std::optional<CloudProviderItem> found;
            const auto failure = mutationFailure([&] { found = account.client.createFolder("/", "New", "c", {}); });
            EXPECT_EQ(account.sent("POST", provider.createPath).size(), 1u);
            EXPECT_EQ(account.sent("GET", provider.lookupPath).size(), 1u);
            if (existingIsFolder) {
                EXPECT_EQ(failure, std::nullopt);
                ASSERT_TRUE(found);
                EXPECT_EQ(found->id, id);
                EXPECT_TRUE(found->isFolder);
            } else {
                EXPECT_EQ(failure, CloudAccessError::filenameCollision());
            }
        }
        MutationAccount account(provider.provider);
        const CloudProviderItem made = account.client.createFolder("/", "Fresh", "c", {});
        EXPECT_TRUE(made.isFolder);
        EXPECT_EQ(made.name, "Fresh");
        EXPECT_EQ(account.sent("GET", provider.lookupPath).size(), 0u);
    }
}

TEST(CloudFolderCreationTest, BoxLooksAtTheFirstThousandItemsOnly) {
    MutationAccount account(CloudProviderKind::box);
    for (int i = 0; i < 1000; ++i) account.drive.add({.name = "f" + std::to_string(i), .parent = "0"});
    account.drive.add({.name = "New", .parent = "0", .isFolder = true});
    EXPECT_EQ(mutationFailure([&] { account.client.createFolder("/", "New", "c", {}); }),
              CloudAccessError::filenameCollision());
    const auto lookups = account.sent("GET", "/2.0/folders/0/items");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(sentQueryItem(lookups[0], "limit"), "1000");
    EXPECT_EQ(sentQueryItem(lookups[0], "fields"),
              "id,name,type,size,etag,file_version,sha1,content_modified_at,modified_at");
    const auto posts = account.sent("POST", "/2.0/folders");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body), (nlohmann::json{{"name", "New"}, {"parent", {{"id", "0"}}}}));
}

TEST(CloudFolderCreationTest, YandexDiskPutsThePathAndReadsTheResource) {
    MutationAccount account(CloudProviderKind::yandexDisk);
    const CloudProviderItem made = account.client.createFolder("/", "New", "c", {});
    EXPECT_EQ(made.id, "disk:/New");
    EXPECT_TRUE(made.isFolder);
    auto puts = account.sent("PUT", "/v1/disk/resources");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].query, (testing::FakeHTTPFields{{"path", "disk:/New"}}));
    EXPECT_EQ(puts[0].header("Authorization"), "OAuth OLD");
    const auto gets = account.sent("GET", "/v1/disk/resources");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, (testing::FakeHTTPFields{{"path", "disk:/New"},
                                                      {"fields", "path,name,type,size,revision,md5,modified"}}));

    // 409 with the folder there: that folder; with a file: a collision.
    EXPECT_EQ(account.client.createFolder("disk:/", "New", "c", {}), made);
    account.drive.add({.name = "file", .parent = "disk:/New", .bytes = "x"});
    EXPECT_EQ(mutationFailure([&] { account.client.createFolder("disk:/New/", "file", "c", {}); }),
              CloudAccessError::filenameCollision());
    EXPECT_EQ(account.client.createFolder("disk:/New", "Inner", "c", {}).id, "disk:/New/Inner");
}

// The provider interface of a standard account reaches the same changes.
TEST(CloudFolderCreationTest, TheFactorysClientCreatesThroughTheMutationClient) {
    MutationAccount account(CloudProviderKind::yandexDisk);
    const std::shared_ptr<CloudProviderAPI> client = CloudProviderAPIFactory::make(
        CloudProviderKind::yandexDisk, "account", account.drive.settings(), account.tokens, account.http);
    EXPECT_EQ(client->createFolder("/", "Made", "c", {}).id, "disk:/Made");
    EXPECT_EQ(account.sent("PUT", "/v1/disk/resources").size(), 1u);
    const std::filesystem::path contents = std::filesystem::path(::testing::TempDir()) / "factory-upload.bin";
    { std::ofstream(contents, std::ios::binary) << "twelve bytes"; }
    const CloudProviderItem uploaded =
        client->uploadFile(contents, "disk:/Made", "up.bin", CloudConflictPolicy::fail, "u", std::nullopt, {}, {});
    EXPECT_EQ(uploaded.size, std::optional<uint64_t>(12));
    std::filesystem::remove(contents);
}

TEST(CloudFolderCreationTest, YandexDiskAfter201WithNothingThere) {
    MutationAccount account(CloudProviderKind::yandexDisk);
    account.drive.server().script("PUT", "/v1/disk/resources", {FakeHTTPAnswer{201, {}, ""}});
    EXPECT_EQ(mutationFailure([&] { account.client.createFolder("/", "Ghost", "c", {}); }),
              CloudAccessError::invalidHTTPResponse());
    EXPECT_EQ(account.sent("GET", "/v1/disk/resources").size(), 2u);
    // A 201 whose body is the resource itself is taken as it is.
    account.drive.server().script("PUT", "/v1/disk/resources",
                                  {FakeHTTPAnswer{201, {}, R"({"path":"disk:/Ghost","type":"dir"})"}});
    EXPECT_EQ(account.client.createFolder("/", "Ghost", "c", {}).id, "disk:/Ghost");
}

TEST(CloudFolderCreationTest, StatusesAndBodiesThroughTheFrame) {
    const struct {
        FakeHTTPAnswer answer;
        std::optional<CloudAccessError> failure;
    } rows[] = {
        {FakeHTTPAnswer{200, {}, R"({"id":"x","folder":{}})"}, CloudAccessError::httpStatus(200)},
        {FakeHTTPAnswer{412, {}, "{}"}, CloudAccessError::remoteObjectChanged()},
        {FakeHTTPAnswer{410, {}, "{}"}, CloudAccessError::httpStatus(410)},
        {FakeHTTPAnswer{403, {}, "{}"}, CloudAccessError::permissionDenied()},
        {FakeHTTPAnswer{201, {}, "[]"}, CloudAccessError::invalidHTTPResponse()},
        {FakeHTTPAnswer{201, {}, R"({"id":"x","name":"New","folder":{}})"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer.body + " " + std::to_string(row.answer.status));
        MutationAccount account(CloudProviderKind::oneDrive);
        account.drive.server().script("POST", "/v1.0/me/drive/items/root/children", {row.answer});
        EXPECT_EQ(mutationFailure([&] { account.client.createFolder("/", "New", "c", {}); }), row.failure);
        // A change request goes once: no retry after 5xx or an unaccepted status.
        EXPECT_EQ(account.sent("POST", "/v1.0/me/drive/items/root/children").size(), 1u);
    }
    MutationAccount account(CloudProviderKind::oneDrive);
    account.drive.server().script("POST", "/v1.0/me/drive/items/root/children", {FakeHTTPAnswer{201, {}, ""}});
    EXPECT_THROW(account.client.createFolder("/", "New", "c", {}), RecordDecodingError);
    account.drive.server().script("POST", "/v1.0/me/drive/items/root/children", {FakeHTTPAnswer{503, {}, ""}});
    EXPECT_EQ(mutationFailure([&] { account.client.createFolder("/", "New", "c", {}); }),
              CloudAccessError::httpStatus(503));
    EXPECT_EQ(account.sent("POST", "/v1.0/me/drive/items/root/children").size(), 2u);
}

TEST(CloudFolderCreationTest, IdentifiersTravelAsOneSegment) {
    MutationAccount account(CloudProviderKind::box);
    const std::string parent = account.drive.add({.id = "a/b?c", .name = "P", .parent = "0", .isFolder = true});
    account.drive.add({.name = "New", .parent = parent, .isFolder = true});
    EXPECT_EQ(account.client.createFolder(parent, "New", "c", {}).name, "New");
    ASSERT_EQ(account.sent("GET", "/2.0/folders/a/b?c/items").size(), 1u);
    EXPECT_TRUE(account.sent("GET", "/2.0/folders/a/b?c/items")[0].target.starts_with("/2.0/folders/a%2Fb%3Fc/items?"));
}

TEST(CloudFolderCreationTest, AStopRequestEndsTheCallBeforeItsRequests) {
    for (const CloudProviderKind provider : {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive,
                                             CloudProviderKind::box, CloudProviderKind::yandexDisk}) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        MutationAccount account(provider);
        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_THROW(account.client.createFolder("/", "New", "c", stopped.get_token()), CancellationError);
        EXPECT_TRUE(account.drive.requests().empty());
    }
}

TEST(CloudFolderCreationTest, AClientBuiltForDropboxSendsNothing) {
    MutationAccount account(CloudProviderKind::dropbox);
    EXPECT_EQ(mutationFailure([&] { account.client.createFolder("/", "New", "c", {}); }),
              CloudAccessError::invalidHTTPResponse());
    for (const auto& lookup : std::initializer_list<std::function<void()>>{
             [&] { account.client.findGoogleItem("/", "New", std::nullopt, {}); },
             [&] { account.client.findOneDriveChild("/", "New", {}); },
             [&] { account.client.findBoxChild("/", "New", {}); },
             [&] { account.client.fetchYandexResource("disk:/New", {}); }}) {
        EXPECT_EQ(mutationFailure(lookup), CloudAccessError::invalidHTTPResponse());
    }
    EXPECT_TRUE(account.drive.requests().empty());
}

}  // namespace
}  // namespace tessarine
