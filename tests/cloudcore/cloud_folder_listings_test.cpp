/*
 * Runs a real API client, built by the factory, against a fake provider over local HTTP and checks
 * both ends: the page that cloudItems returns and the requests the fake recorded. ListingAccount
 * joins the fake, a token source, an HTTP client and the API client, so one object carries the
 * state of a test. A test seeds children or scripts raw answers first, then lists, feeding each
 * returned cursor into the next call. Afterwards it reads the recorded GETs to see the exact path,
 * query and token that were sent.
 */
#include <gtest/gtest.h>

#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeHTTPAnswer;
using testing::ScriptedTokenSource;

// A kind added here falls into the default branches below: it would get the root id "root", but
// the path and expected query of Yandex Disk.
constexpr CloudProviderKind kListedProviders[] = {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive,
                                                  CloudProviderKind::box, CloudProviderKind::yandexDisk};

// The id the fake files root children under, and the listing path of a folder.
std::string listingRootKey(CloudProviderKind provider) {
    switch (provider) {
        case CloudProviderKind::box:
            return "0";
        case CloudProviderKind::yandexDisk:
            return "/";
        // Google Drive and OneDrive take the word "root" itself as the id, so for them "/" and
        // "root" name the same folder.
        default:
            return "root";
    }
}

// The folder is pasted in as given, so the caller must pass it already percent-encoded; Box with
// "0" gives "/2.0/folders/0/items". Google Drive and Yandex Disk ignore it, because they name the
// folder in the query and list everything at one path.
std::string listingPath(CloudProviderKind provider, const std::string& encodedFolder) {
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return "/drive/v3/files";
        case CloudProviderKind::oneDrive:
            return "/v1.0/me/drive/items/" + encodedFolder + "/children";
        case CloudProviderKind::box:
            return "/2.0/folders/" + encodedFolder + "/items";
        default:
            return "/v1/disk/resources";
    }
}

// A client of the fake's account, whose token source refreshes at the fake.
struct ListingAccount {
    // Both tokens are registered at the fake and also put in the token source, so the first
    // request is accepted without a refresh and a later refresh can succeed. The members are
    // initialised before this body runs, which is why tokens and http are ready to be handed to
    // the factory.
    explicit ListingAccount(CloudProviderKind provider) : fake(provider) {
        fake.addAccessToken("live");
        fake.addRefreshToken("refresh-0");
        tokens->stored = "live";
        tokens->refreshToken = "refresh-0";
        client = CloudProviderAPIFactory::make(provider, "account", fake.settings(), tokens, http);
    }
    // Closing happens in the destructor body, while the fake, the clock and the HTTP client are
    // all still alive.
    ~ListingAccount() { client->close(); }

    std::vector<std::string> names(const CloudProviderItemPage& page) const {
        std::vector<std::string> names;
        for (const CloudProviderItem& item : page.items) names.push_back(item.name);
        return names;
    }
    // Filters by method alone, so a test can count listings without counting requests that use
    // another method. The order of arrival is kept, and tests index into it.
    std::vector<testing::FakeHTTPRequest> listings() const {
        std::vector<testing::FakeHTTPRequest> listed;
        for (const auto& request : fake.requests()) {
            if (request.method == "GET") listed.push_back(request);
        }
        return listed;
    }
    // The kind of CloudAccessError a listing throws (none: it succeeded), and its status.
    std::optional<CloudAccessError> failure(const std::string& folder, const std::optional<std::string>& cursor) {
        // Only CloudAccessError becomes a value; another exception type, such as the decoding
        // error for a body that is not JSON, leaves this helper, so such cases call the client
        // directly.
        try {
            client->cloudItems(folder, cursor, {});
        } catch (const CloudAccessError& error) {
            return error;
        }
        return std::nullopt;
    }

    FakeCloudProvider fake;
    // Stays above http, which is given its address: members are destroyed in reverse order, so the
    // clock outlives the hold this struct has on the HTTP client.
    testing::RecordingCloudClock clock;
    std::shared_ptr<ScriptedTokenSource> tokens = std::make_shared<ScriptedTokenSource>();
    std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock});
    std::shared_ptr<CloudProviderAPI> client;
};

// Makes children whose names are padded to four digits, so that sorting by name gives the same
// order as counting: 7 becomes "f0007" and 449 becomes "f0449".
std::vector<nlohmann::json> numberedChildren(const FakeCloudProvider& fake, size_t count, const std::string& parent) {
    std::vector<nlohmann::json> children;
    for (size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        // The min keeps the unsigned subtraction from wrapping when a number has more than four
        // digits; such a name simply gets no padding.
        name = "f" + std::string(4 - std::min<size_t>(4, name.size()), '0') + name;
        // Yandex Disk identifies an item by its path, so the parent is part of the id there; the
        // other providers get an opaque id.
        const std::string id =
            fake.provider() == CloudProviderKind::yandexDisk ? "disk:/" + parent + "/" + name : "id-" + name;
        // Children 0, 7, 14 and so on are folders, so a long listing mixes both sorts.
        children.push_back(fake.child(id, name, i % 7 == 0));
    }
    return children;
}

TEST(CloudFolderListingTest, TheRootAndLiteralIdentifiers) {
    for (const CloudProviderKind provider : kListedProviders) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        ListingAccount account(provider);
        account.fake.addChildren(listingRootKey(provider), {account.fake.child("disk:/a", "a", true)});
        // Where the root has another id, a second folder called "root" gets a different child.
        // Listing "root" must then answer "b", which shows that the client translates only "/" and
        // passes other ids through.
        if (listingRootKey(provider) != "root")
            account.fake.addChildren("root", {account.fake.child("disk:/b", "b", false)});
        const CloudProviderItemPage root = account.client->cloudItems("/", std::nullopt, {});
        EXPECT_EQ(account.names(root), (std::vector<std::string>{"a"}));
        EXPECT_EQ(root.cursor, std::nullopt);
        EXPECT_TRUE(root.items.at(0).isFolder);
        const CloudProviderItemPage literal = account.client->cloudItems("root", std::nullopt, {});
        const std::vector<std::string> literalNames{listingRootKey(provider) == "root" ? "a" : "b"};
        EXPECT_EQ(account.names(literal), literalNames);
        const std::vector<testing::FakeHTTPRequest> requests = account.listings();
        // One request for each of the two calls; the assertion stops the test before the indexing
        // below could run past the end.
        ASSERT_EQ(requests.size(), 2u);
        const std::string key = listingRootKey(provider);
        EXPECT_EQ(requests[0].path, listingPath(provider, key));
        EXPECT_EQ(requests[0].header("Authorization"),
                  provider == CloudProviderKind::yandexDisk ? "OAuth live" : "Bearer live");
        // The fields are compared in order as well as by value. This is a first page, so Google
        // Drive has no pageToken and the offset providers start at 0.
        const testing::FakeHTTPFields expected = [&]() -> testing::FakeHTTPFields {
            switch (provider) {
                case CloudProviderKind::googleDrive:
                    return {{"q", "'root' in parents and trashed=false"},
                            {"fields", "nextPageToken,files(id,name,mimeType,size,version,md5Checksum,modifiedTime)"},
                            {"pageSize", "200"},
                            {"orderBy", "folder,name"}};
                case CloudProviderKind::oneDrive:
                    return {{"$top", "200"},
                            {"$select", "id,name,size,folder,file,eTag,fileSystemInfo,lastModifiedDateTime"}};
                case CloudProviderKind::box:
                    return {{"limit", "200"},
                            {"offset", "0"},
                            {"fields", "id,name,type,size,etag,file_version,sha1,content_modified_at,modified_at"}};
                default:
                    return {{"path", "/"}, {"limit", "200"}, {"offset", "0"}, {"sort", "name"}};
            }
        }();
        EXPECT_EQ(requests[0].query, expected);
    }
}

TEST(CloudFolderListingTest, PagingToTheEnd) {
    // Each row holds the cursor expected after each page. With 450 children and a page size of 200
    // the pages hold 200, 200 and 50, so the cursors point at 200 and 400 and the third page has
    // none.
    const struct {
        CloudProviderKind provider;
        std::vector<std::optional<std::string>> cursors;
    } rows[] = {
        {CloudProviderKind::googleDrive, {"page-200", "page-400", std::nullopt}},
        {CloudProviderKind::oneDrive, {"$skiptoken=200", "$skiptoken=400", std::nullopt}},
        {CloudProviderKind::box, {"200", "400", std::nullopt}},
        {CloudProviderKind::yandexDisk, {"200", "400", std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(row.provider)));
        ListingAccount account(row.provider);
        const std::string folder = row.provider == CloudProviderKind::yandexDisk ? "disk:/big" : "big";
        account.fake.addChildren(folder, numberedChildren(account.fake, 450, "big"));
        std::optional<std::string> cursor;
        std::vector<std::string> names;
        // Runs for the expected number of pages instead of until the cursor is empty, so a client
        // that never reaches the end fails the test and does not hang it.
        for (size_t page = 0; page < row.cursors.size(); ++page) {
            const CloudProviderItemPage listed = account.client->cloudItems(folder, cursor, {});
            const std::vector<std::string> pageNames = account.names(listed);
            names.insert(names.end(), pageNames.begin(), pageNames.end());
            // A OneDrive cursor is a whole URL that begins with the fake's own base, so only its
            // start and end are compared. The last page has no cursor and takes the plain
            // comparison.
            if (row.provider == CloudProviderKind::oneDrive && row.cursors[page]) {
                ASSERT_TRUE(listed.cursor);
                EXPECT_TRUE(listed.cursor->starts_with(account.fake.base() + "/v1.0/me/drive/items/big/children?"));
                EXPECT_TRUE(listed.cursor->ends_with(*row.cursors[page])) << *listed.cursor;
            } else {
                EXPECT_EQ(listed.cursor, row.cursors[page]);
            }
            cursor = listed.cursor;
        }
        ASSERT_EQ(names.size(), 450u);
        // Both ends hold in name order and with folders first: child 0 is a folder, and child 449
        // is a file because 449 = 64 * 7 + 1. Together with the count of 450 they show that paging
        // reached both ends.
        EXPECT_EQ(names.front(), "f0000");
        EXPECT_EQ(names.back(), "f0449");
        const std::vector<testing::FakeHTTPRequest> requests = account.listings();
        ASSERT_EQ(requests.size(), 3u);
        if (row.provider == CloudProviderKind::googleDrive) {
            // An absent token has to be left out of the first request altogether; on later pages
            // it is added after the other fields, hence back().
            for (const auto& [name, value] : requests[0].query) EXPECT_NE(name, "pageToken");
            EXPECT_EQ(requests[1].query.back(), (std::pair<std::string, std::string>("pageToken", "page-200")));
        }
        if (row.provider == CloudProviderKind::oneDrive) {
            // The next pages go to the nextLink exactly as it came.
            const std::string link = account.fake.base() + "/v1.0/me/drive/items/big/children?$top=200&$skiptoken=";
            // The raw target is compared, not the parsed query, since parsing would hide a "$"
            // that had been re-encoded on the way.
            EXPECT_EQ(account.fake.base() + requests[1].target, link + "200");
            EXPECT_EQ(account.fake.base() + requests[2].target, link + "400");
        }
    }
}

// An entry the client can't use is left out of the items but still moves the offset. Page one
// receives 200 entries and keeps 199; were the cursor 199, the second page would list f0199 again
// before f0200.
TEST(CloudFolderListingTest, SkippedEntriesStillCount) {
    for (const CloudProviderKind provider : {CloudProviderKind::box, CloudProviderKind::yandexDisk}) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        ListingAccount account(provider);
        std::vector<nlohmann::json> children = numberedChildren(account.fake, 201, "d");
        // Removes the field that identifies an item, which is the id for Box and the path for
        // Yandex Disk.
        children[5].erase(provider == CloudProviderKind::box ? "id" : "path");
        account.fake.addChildren("d", children);
        const CloudProviderItemPage first = account.client->cloudItems("d", std::nullopt, {});
        EXPECT_EQ(first.items.size(), 199u);
        EXPECT_EQ(first.cursor, "200");
        const CloudProviderItemPage second = account.client->cloudItems("d", first.cursor, {});
        EXPECT_EQ(account.names(second), (std::vector<std::string>{"f0200"}));
        EXPECT_EQ(second.cursor, std::nullopt);
        // A cursor that is no decimal number lists from the start.
        EXPECT_EQ(account.client->cloudItems("d", "next", {}).items.size(), 199u);
        // The offset is the second query field for Box and the third for Yandex Disk, as the first
        // test lays them out.
        EXPECT_EQ(account.listings().back().query.at(provider == CloudProviderKind::box ? 1 : 2).second, "0");
    }
}

TEST(CloudFolderListingTest, AnswersThatEndOrFailTheListing) {
    const auto json = [](std::string body) { return std::vector<FakeHTTPAnswer>{{200, {}, std::move(body)}}; };
    // A row with a failure expects that error; otherwise the page must carry nextCursor, where
    // none means the listing ended. Valid JSON of the wrong shape fails with the status it came
    // with, even 200. An empty page below the total ends the offset listings, since adding zero
    // entries would ask for offset 200 again forever, and a repeated Google cursor is refused for
    // the same reason. A total of 2.9 is still above the one entry read, so the listing goes on at
    // "1".
    const struct {
        const char* name;
        CloudProviderKind provider;
        std::vector<FakeHTTPAnswer> answers;
        std::optional<std::string> cursor;
        std::optional<CloudAccessError> failure;
        std::optional<std::string> nextCursor = std::nullopt;
    } rows[] = {
        {"Google array", CloudProviderKind::googleDrive, json("[]"), std::nullopt, CloudAccessError::httpStatus(200)},
        {"OneDrive array", CloudProviderKind::oneDrive, json("[1]"), std::nullopt, CloudAccessError::httpStatus(200)},
        {"Box array", CloudProviderKind::box, json("[]"), std::nullopt, CloudAccessError::httpStatus(200)},
        {"Yandex array", CloudProviderKind::yandexDisk, json("[]"), std::nullopt, CloudAccessError::httpStatus(200)},
        {"Google 204", CloudProviderKind::googleDrive, {{204}}, std::nullopt, CloudAccessError::httpStatus(204)},
        {"Google repeats its cursor", CloudProviderKind::googleDrive, json(R"({"files":[],"nextPageToken":"same"})"),
         "same", CloudAccessError::invalidHTTPResponse()},
        {"Google empty page that goes on", CloudProviderKind::googleDrive,
         json(R"({"files":[],"nextPageToken":"later"})"), "earlier", std::nullopt, "later"},
        {"Google files not objects", CloudProviderKind::googleDrive, json(R"({"files":[1,2],"nextPageToken":7})"),
         std::nullopt, std::nullopt},
        {"Box empty page below the total", CloudProviderKind::box, json(R"({"entries":[],"total_count":500})"), "200",
         std::nullopt},
        {"Yandex empty page below the total", CloudProviderKind::yandexDisk,
         json(R"({"_embedded":{"items":[],"total":500}})"), "200", std::nullopt},
        {"Yandex without _embedded", CloudProviderKind::yandexDisk, json(R"({"path":"disk:/","type":"dir"})"),
         std::nullopt, std::nullopt},
        {"Box total as a fraction", CloudProviderKind::box,
         json(R"({"entries":[{"type":"file","id":"1","name":"x"}],"total_count":2.9})"), "0", std::nullopt, "1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ListingAccount account(row.provider);
        const std::string folder = row.provider == CloudProviderKind::yandexDisk ? "/" : "f";
        // Scripting with "f" also fits the Yandex Disk listing of "/", because its path does not
        // depend on the folder.
        account.fake.server().script("GET", listingPath(row.provider, "f"), row.answers);
        if (row.failure) {
            EXPECT_EQ(account.failure(folder, row.cursor), row.failure);
            continue;
        }
        const CloudProviderItemPage page = account.client->cloudItems(folder, row.cursor, {});
        EXPECT_EQ(page.cursor, row.nextCursor);
        // Only the row with the fractional total holds a usable entry. Google's [1,2] must not
        // turn into two items.
        EXPECT_LE(page.items.size(), 1u);
    }
    for (const CloudProviderKind provider : kListedProviders) {
        ListingAccount account(provider);
        // Has to come before the script below: Google Drive and Yandex Disk list every folder at
        // one path, so the scripted answer would be served for "missing" too.
        EXPECT_EQ(account.failure("missing", std::nullopt), CloudAccessError::httpStatus(404));
        account.fake.server().script("GET", listingPath(provider, "f"), json("not json"));
        // A body that can't be parsed at all raises a decoding error, unlike the parsed arrays
        // above, which give a CloudAccessError.
        EXPECT_THROW(
            account.client->cloudItems(provider == CloudProviderKind::yandexDisk ? "/" : "f", std::nullopt, {}),
            RecordDecodingError);
    }
}

// A OneDrive cursor is a URL that the client would request for the account, so it must be checked
// against the configured base before anything is sent.
TEST(CloudFolderListingTest, NextLinksOnlyToTheGraphHost) {
    testing::FakeHTTPServer elsewhere;
    ListingAccount account(CloudProviderKind::oneDrive);
    account.fake.addChildren("big", numberedChildren(account.fake, 201, "big"));
    // From here the fake's next links name the other server. The first listing still succeeds,
    // because the link is checked when it is used as a cursor and not when it arrives.
    account.fake.setNextLinkBase(elsewhere.url(""));
    const CloudProviderItemPage first = account.client->cloudItems("big", std::nullopt, {});
    ASSERT_TRUE(first.cursor);
    const std::string port = std::to_string(account.fake.server().port());
    const std::string rest = "/v1.0/me/drive/items/big/children?$top=200&$skiptoken=200";
    for (const std::string& cursor : std::vector<std::string>{
             *first.cursor, "http://localhost:" + port + rest, "https://127.0.0.1:" + port + rest,
             "http://127.0.0.1:" + port + "@" + elsewhere.url("").substr(7) + rest, "not a url", std::string(rest)}) {
        SCOPED_TRACE(cursor);
        EXPECT_EQ(account.failure("big", cursor), CloudAccessError::invalidHTTPResponse());
    }
    // The refusals must come before any traffic: the other server saw nothing, and the fake saw
    // only the first page.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(account.listings().size(), 1u);
    // The Graph base's own host, spelled as the settings spell it, is followed.
    EXPECT_EQ(account.client->cloudItems("big", account.fake.base() + rest, {}).items.size(), 1u);
}

TEST(CloudFolderListingTest, IdentifiersTravelAsOneComponent) {
    // Holds characters that would end or split a path or query, a quote and a backslash that
    // matter inside Google's quoted q value, and a literal "%2F" that must come back as those
    // three characters and not as a slash. The fake finds the child only if the id arrives
    // unchanged.
    const std::string hostile = "a/b?c#d&e=f'g\\h %2F";
    for (const CloudProviderKind provider : kListedProviders) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        ListingAccount account(provider);
        account.fake.addChildren(hostile, {account.fake.child("disk:/x", "x", false)});
        EXPECT_EQ(account.names(account.client->cloudItems(hostile, std::nullopt, {})),
                  (std::vector<std::string>{"x"}));
    }
}

TEST(CloudFolderListingTest, AnExpiredTokenIsRefreshedAtTheProvider) {
    for (const CloudProviderKind provider : kListedProviders) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        ListingAccount account(provider);
        account.fake.addChildren("f", {account.fake.child("disk:/x", "x", false)});
        // The token source still holds "live", so the client learns of the expiry only when the
        // fake refuses its first listing.
        account.fake.expireAccessToken("live");
        EXPECT_EQ(account.client->cloudItems("f", std::nullopt, {}).items.size(), 1u);
        // The token is asked for twice, with the flag set only on the second call, after the
        // refusal.
        EXPECT_EQ(account.tokens->calls(), (std::vector<bool>{false, true}));
        const std::vector<testing::FakeHTTPRequest> listed = account.listings();
        ASSERT_EQ(listed.size(), 2u);
        // The listing is sent again with the new token. The search looks inside the header because
        // the scheme before the token differs between providers.
        EXPECT_NE(listed[1].header("Authorization")->find("access-1"), std::string::npos);
    }
}

}  // namespace
}  // namespace tessarine
