/*
 * Runs the Dropbox client against a fake server and checks both ends: the value or error the
 * caller gets, and the requests the fake recorded. Answers come either from entries and files
 * registered with the fake, or from an answer scripted for one route, which takes the place of the
 * fake's own. Many tests walk a table of rows and put the row's name in the failure trace. Rows of
 * one test share the fake and its growing request log, so a check looks at the last request or at
 * the difference from a count taken before the call.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "tests/cloudcore/dropbox_test_fixture.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::DropboxClientFixture;
using testing::dropboxFailure;
using testing::FakeDropbox;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using Kind = CloudAccessError::Kind;

using DropboxListingTest = DropboxClientFixture;

// path_display is the name behind a slash, so "Photos/Trip" gives "/Photos/Trip". Size, revision,
// hash and dates are left out, which is why the items expected from these entries have four empty
// optionals at their end.
nlohmann::json dropboxListingEntry(const std::string& tag, const std::string& id, const std::string& name) {
    return {{".tag", tag}, {"id", id}, {"name", name}, {"path_display", "/" + name}};
}

// Takes any JSON value, not just an object, so a row can also answer with an array or a bare
// string. A string is dumped with its quotes and therefore still parses as JSON.
FakeHTTPAnswer dropboxListingAnswer(const nlohmann::json& body) {
    return FakeHTTPAnswer{200, {{"Content-Type", "application/json"}}, body.dump()};
}

// Every remote call is a POST of JSON with the bearer token.
void expectDropboxRPCShape(const FakeHTTPRequest& request, const std::string& token) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
}

TEST_F(DropboxListingTest, SendsTheListingArgumentsOfEachRequest) {
    std::vector<nlohmann::json> many;
    // 201 entries are one more than the limit of 200 the client asks for: the first page holds 200
    // items and a cursor, and one item is left for the continued page.
    for (int i = 0; i < 201; ++i) many.push_back(dropboxListingEntry("file", "id:" + std::to_string(i), "f"));
    fake.addEntries("", many);
    fake.addEntries("/photos", {dropboxListingEntry("folder", "id:p", "Photos/Trip")});
    fake.addEntries("id:abc", {});
    const DropboxItemPage first = client.listFolder("/", std::nullopt, {});
    ASSERT_EQ(first.items.size(), 200u);
    // Has to stop the test here, because the table below dereferences the cursor.
    ASSERT_TRUE(first.cursor);
    const nlohmann::json kFirstPage = {
        {"recursive", false}, {"include_deleted", false}, {"include_non_downloadable_files", false}, {"limit", 200}};
    // Captures the common body by reference and copies it for each path, so the rows differ in
    // "path" alone.
    const auto withPath = [&](const std::string& path) {
        nlohmann::json body = kFirstPage;
        body["path"] = path;
        return body;
    };
    // Both "/" and "" must go out as an empty path, while other paths and ids go out as given;
    // "/Photos" still finds what was registered as "/photos". In the last row the path has no
    // influence: the cursor picks the route and is the whole body, and the single item is number
    // 201 of the root listing.
    const struct {
        const char* name;
        std::string path;
        std::optional<std::string> cursor;
        std::string route;
        nlohmann::json body;
        size_t items;
    } rows[] = {
        {"root", "/", std::nullopt, "/2/files/list_folder", withPath(""), 200},
        {"empty path is the root", "", std::nullopt, "/2/files/list_folder", withPath(""), 200},
        {"display path unchanged", "/Photos", std::nullopt, "/2/files/list_folder", withPath("/Photos"), 1},
        {"item id unchanged", "id:abc", std::nullopt, "/2/files/list_folder", withPath("id:abc"), 0},
        {"cursor alone goes on",
         "/Photos",
         first.cursor,
         "/2/files/list_folder/continue",
         {{"cursor", *first.cursor}},
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CloudProviderItemPage page = client.cloudItems(row.path, row.cursor, {});
        EXPECT_EQ(page.items.size(), row.items);
        const FakeHTTPRequest request = fake.api().requests().back();
        EXPECT_EQ(request.path, row.route);
        expectDropboxRPCShape(request, "OLD");
        // Comparing parsed JSON ignores the order of members, but a member too many or too few
        // still fails.
        EXPECT_EQ(nlohmann::json::parse(request.body), row.body);
    }
    EXPECT_TRUE(fake.content().requests().empty());
}

// Feeds one scripted answer per row to listFolder and compares the whole page, items and cursor
// together.
TEST_F(DropboxListingTest, ReadsPagesAndSkipsWhatIsNoItem) {
    const nlohmann::json file = dropboxListingEntry("file", "id:f", "a.txt");
    const nlohmann::json folder = dropboxListingEntry("folder", "id:d", "Docs");
    const DropboxItem fileItem{"id:f",       "a.txt",      "/a.txt",     false,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const DropboxItem folderItem{"id:d", "Docs", "/Docs", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // A cursor is returned only when has_more is the boolean true and the cursor is a string; the
    // text "true" or the number 7 ends the listing without an error. Unusable entries are dropped
    // one by one, and the rest keep their order. In the "entries no array" row, {{"a", 1}} becomes
    // a JSON object because its one element is a pair starting with a string; it yields no items,
    // yet cursor "c3" still comes through.
    const struct {
        const char* name;
        nlohmann::json answer;
        DropboxItemPage page;
    } rows[] = {
        {"more with a cursor", {{"entries", {file}}, {"has_more", true}, {"cursor", "c2"}}, {{fileItem}, "c2"}},
        {"no more although a cursor", {{"entries", {file}}, {"has_more", false}, {"cursor", "c2"}}, {{fileItem}, {}}},
        {"has_more missing", {{"entries", {file}}, {"cursor", "c2"}}, {{fileItem}, {}}},
        {"has_more as text", {{"entries", {file}}, {"has_more", "true"}, {"cursor", "c2"}}, {{fileItem}, {}}},
        {"cursor no string", {{"entries", {file}}, {"has_more", true}, {"cursor", 7}}, {{fileItem}, {}}},
        {"deleted and other tags skipped, order kept",
         {{"entries",
           {file, dropboxListingEntry("deleted", "id:x", "gone"), dropboxListingEntry("shortcut", "id:y", "s"),
            folder}},
          {"has_more", false}},
         {{fileItem, folderItem}, {}}},
        {"entries without id, name or tag skipped",
         {{"entries",
           {{{".tag", "file"}, {"name", "n"}},
            {{".tag", "file"}, {"id", "id:n"}},
            {{"id", "id:t"}, {"name", "t"}},
            {{".tag", "file"}, {"id", 5}, {"name", "n"}},
            "text",
            folder}}},
         {{folderItem}, {}}},
        {"entries no array", {{"entries", {{"a", 1}}}, {"has_more", true}, {"cursor", "c3"}}, {{}, "c3"}},
        {"entries missing", nlohmann::json::object(), {{}, {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.api().script("POST", "/2/files/list_folder", {dropboxListingAnswer(row.answer)});
        EXPECT_EQ(client.listFolder("/", std::nullopt, {}), row.page);
    }
}

// Goes through cloudItems, so it covers both steps: JSON entry to Dropbox item, and Dropbox item
// to the provider's common item.
TEST_F(DropboxListingTest, MapsEntriesToProviderItems) {
    // Dates count seconds from 2001-01-01 UTC: 2024-05-01T10:20:30Z is 1714558830 in Unix time,
    // less 978307200 gives 736251630. The server date is used only when the client date is
    // missing; one that is present but unreadable leaves the item undated. The folder ID is the
    // display path, or the item's id when there is no usable path. "rev" fills both revision
    // fields. A member of the wrong JSON type counts as missing and does not drop the entry.
    const struct {
        const char* name;
        nlohmann::json entry;
        CloudProviderItem item;
    } rows[] = {
        {"file with everything",
         {{".tag", "file"},
          {"id", "id:1"},
          {"name", "A.tvc"},
          {"path_display", "/Vault/A.tvc"},
          {"size", 4096},
          {"rev", "015f"},
          {"content_hash", "ABC123"},
          {"client_modified", "2024-05-01T10:20:30Z"},
          {"server_modified", "2024-06-02T08:00:00Z"}},
         {"id:1", "A.tvc", "/Vault/A.tvc", false, 4096, "015f", "015f", "ABC123", 736251630.0}},
        {"fractional seconds",
         {{".tag", "file"}, {"id", "id:2"}, {"name", "b"}, {"client_modified", "2024-05-01T10:20:30.123Z"}},
         {"id:2", "b", "id:2", false, {}, {}, {}, {}, 736251630.123}},
        {"server date as the fallback",
         {{".tag", "file"}, {"id", "id:3"}, {"name", "c"}, {"server_modified", "2024-06-02T08:00:00Z"}},
         {"id:3", "c", "id:3", false, {}, {}, {}, {}, 739008000.0}},
        {"unreadable client date does not fall back",
         {{".tag", "file"},
          {"id", "id:4"},
          {"name", "d"},
          {"client_modified", "01/05/2024"},
          {"server_modified", "2024-06-02T08:00:00Z"}},
         {"id:4", "d", "id:4", false, {}, {}, {}, {}, {}}},
        {"folder without size or path",
         {{".tag", "folder"}, {"id", "id:5"}, {"name", "Docs"}},
         {"id:5", "Docs", "id:5", true, {}, {}, {}, {}, {}}},
        {"members of other types are missing",
         {{".tag", "file"},
          {"id", "id:6"},
          {"name", "e"},
          {"path_display", 9},
          {"size", "12"},
          {"rev", 3},
          {"content_hash", false},
          {"client_modified", 1714558830}},
         {"id:6", "e", "id:6", false, {}, {}, {}, {}, {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.api().script("POST", "/2/files/list_folder",
                          {dropboxListingAnswer({{"entries", {row.entry}}, {"has_more", false}})});
        const CloudProviderItemPage page = client.cloudItems("/", std::nullopt, {});
        // Guards the items[0] accesses that follow.
        ASSERT_EQ(page.items.size(), 1u);
        EXPECT_EQ(page.items[0].id, row.item.id);
        EXPECT_EQ(page.items[0].folderID, row.item.folderID);
        EXPECT_EQ(page.items[0].size, row.item.size);
        EXPECT_EQ(page.items[0].metadataRevision, row.item.metadataRevision);
        // Stops the test if only one side has a date, so the dereferences below are valid.
        ASSERT_EQ(page.items[0].modifiedAt.has_value(), row.item.modifiedAt.has_value());
        if (row.item.modifiedAt) {
            // Near 7.4e8 neighbouring doubles lie about 1.2e-7 apart, so a date with a fraction
            // such as .123 cannot be compared exactly after arithmetic.
            EXPECT_NEAR(*page.items[0].modifiedAt, *row.item.modifiedAt, 1e-6);
        }
        // Takes over the expected date, already checked with a tolerance, so that the exact
        // comparison covers every other field.
        CloudProviderItem comparable = page.items[0];
        comparable.modifiedAt = row.item.modifiedAt;
        EXPECT_EQ(comparable, row.item);
    }
}

TEST_F(DropboxListingTest, ReadsMetadataOfKnownItemsOnly) {
    // The deleted entry is registered too, so the fake answers 200 for it and the client itself
    // has to turn it down.
    fake.addEntries(
        "", {dropboxListingEntry("file", "id:k", "Known.tvc"), dropboxListingEntry("deleted", "id:gone", "Gone.tvc")});
    const DropboxItem known{"id:k", "Known.tvc", "/Known.tvc", false, {}, {}, {}, {}};
    // A row has either an item or a failure. The last row shows that httpStatus may carry 200: the
    // call succeeded, but its answer describes no item. The two unknown rows pass on the fake's
    // 409 instead.
    const struct {
        const char* name;
        std::string pathOrID;
        std::optional<DropboxItem> item;
        std::optional<Kind> failure;
        int status;
    } rows[] = {
        {"by path", "/Known.tvc", known, {}, 0},
        {"by path in another case", "/known.TVC", known, {}, 0},
        {"by id", "id:k", known, {}, 0},
        {"unknown path: Dropbox's 409", "/Nothing", {}, Kind::httpStatus, 409},
        {"unknown id", "id:none", {}, Kind::httpStatus, 409},
        {"a deleted entry is no item", "/Gone.tvc", {}, Kind::httpStatus, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // An unexpected return fails here, since an item never equals an empty optional; an
            // unexpected throw fails in the handler, where the kind is compared with an empty
            // failure.
            EXPECT_EQ(client.metadata(row.pathOrID, {}), row.item);
            EXPECT_FALSE(row.failure);
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error.kind(), row.failure);
            EXPECT_EQ(error.status(), row.status);
        }
        const FakeHTTPRequest request = fake.api().requests().back();
        EXPECT_EQ(request.path, "/2/files/get_metadata");
        expectDropboxRPCShape(request, "OLD");
        EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"path", row.pathOrID}}));
    }
}

TEST_F(DropboxListingTest, RefusedAndMalformedAnswersOfRemoteCalls) {
    // Only status 200 with a JSON object is accepted. A body that parses to something else is
    // reported as httpStatus(200), and a 201 is refused even though its body is an object.
    const struct {
        const char* name;
        FakeHTTPAnswer answer;
        int status;
    } rows[] = {
        {"refused", FakeHTTPAnswer{403, {}, "{}"}, 403},
        {"an array", dropboxListingAnswer(nlohmann::json::array()), 200},
        {"a string", dropboxListingAnswer("entries"), 200},
        {"another success status", FakeHTTPAnswer{201, {{"Content-Type", "application/json"}}, "{}"}, 201},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.api().script("POST", "/2/files/list_folder", {row.answer});
        try {
            client.listFolder("/", std::nullopt, {});
            ADD_FAILURE() << "listed";
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error, CloudAccessError::httpStatus(row.status));
        }
    }
    // A body that is no JSON at all takes another path: it surfaces as a decoding error, not as a
    // CloudAccessError, so callers have to expect both types.
    fake.api().script("POST", "/2/files/list_folder", {FakeHTTPAnswer{200, {}, "not json"}});
    EXPECT_THROW(client.listFolder("/", std::nullopt, {}), RecordDecodingError);
}

// The four sends, each through its own transport operation.
struct DropboxSendRow {
    const char* name;
    std::function<CloudHTTPResult(const DropboxAPIClient&, const DropboxAPIClient::Builder&)> send;
    // Attempts the transport makes at a 500.
    size_t attemptsAt500;
};

// The lambdas outlive this function, so they capture the body and the file path by value. The file
// must hold the same JSON as the body here, because all four sends are expected to get the same
// answer from the metadata route.
std::vector<DropboxSendRow> dropboxSendRows(const std::string& file) {
    const std::string body = R"({"path":"/Known.tvc"})";
    return {
        {"send", [](const DropboxAPIClient& c, const auto& build) { return c.send(build, {}); }, 3},
        {"sendOnce", [](const DropboxAPIClient& c, const auto& build) { return c.sendOnce(build, {}); }, 1},
        {"uploadData",
         [body](const DropboxAPIClient& c, const auto& build) {
             return c.uploadData(CloudBytes(body.begin(), body.end()), [](int64_t, int64_t) {}, build, {});
         },
         1},
        {"uploadFileBody",
         [file](const DropboxAPIClient& c, const auto& build) {
             return c.uploadFileBody(file, [](int64_t, int64_t) {}, build, {});
         },
         1},
    };
}

TEST_F(DropboxListingTest, EachSendRefreshesOnceAfterA401AndResendsTheSameRequest) {
    testing::TemporaryFolder folder;
    std::ofstream(folder.file("body.json")) << R"({"path":"/Known.tvc"})";
    fake.addEntries("", {dropboxListingEntry("file", "id:k", "Known.tvc")});
    const std::string url = fake.api().url("/2/files/get_metadata");
    for (const DropboxSendRow& row : dropboxSendRows(folder.file("body.json"))) {
        SCOPED_TRACE(row.name);
        int built = 0;
        // Counts its calls and adds a header of its own. If the resend dropped or rebuilt anything
        // but the token, the count or the header would show it.
        const DropboxAPIClient::Builder build = [&](const std::string& token) {
            ++built;
            CloudHTTPRequest request = DropboxAPIClient::makeRPCRequest(url, token, R"({"path":"/Known.tvc"})");
            request.headers.emplace_back("X-Probe", "kept");
            return request;
        };
        // Both cases must make exactly two requests. With "LIVE" the second gets 200; with
        // "ALSO-EXPIRED" it gets 401, which is returned as an ordinary result and not thrown, and
        // no third attempt follows.
        for (const bool secondLive : {true, false}) {
            SCOPED_TRACE(secondLive ? "renewed token live" : "renewed token refused too");
            // A fresh source and client for each case keep the recorded token calls and the
            // renewed token of one case out of the next.
            auto source = std::make_shared<testing::ScriptedTokenSource>();
            source->stored = "EXPIRED";
            source->renewed = secondLive ? "LIVE" : "ALSO-EXPIRED";
            fake.addAccessToken("LIVE");
            const DropboxAPIClient sender(FakeDropbox::kAccountID, FakeDropbox::kAppKey, source, http,
                                          fake.settings().endpoints, clock);
            built = 0;
            const size_t before = fake.api().requests().size();
            const CloudHTTPResult result = row.send(sender, build);
            EXPECT_EQ(result.response.status, secondLive ? 200 : 401);
            // The first entry is the plain request for a token, the second the forced renewal
            // after the 401.
            EXPECT_EQ(source->calls(), (std::vector<bool>{false, true}));
            // The builder runs once for two requests, so the resend reuses the built request and
            // changes only its authorization.
            EXPECT_EQ(built, 1);
            const std::vector<FakeHTTPRequest> requests = fake.api().requests();
            ASSERT_EQ(requests.size(), before + 2);
            const FakeHTTPRequest& first = requests[before];
            const FakeHTTPRequest& second = requests[before + 1];
            EXPECT_EQ(first.header("Authorization"), "Bearer EXPIRED");
            EXPECT_EQ(second.header("Authorization"), "Bearer " + source->renewed);
            EXPECT_EQ(second.body, first.body);
            EXPECT_EQ(second.method, first.method);
            EXPECT_EQ(second.header("X-Probe"), "kept");
            EXPECT_EQ(second.header("Content-Type"), first.header("Content-Type"));
        }
        // This one answer serves all attempts: send makes three and still ends with 500. The other
        // three make a single attempt, so a 500 is not retried there.
        fake.api().script("POST", "/2/files/get_metadata", {FakeHTTPAnswer{500, {}, "busy"}});
        const size_t before = fake.api().requests().size();
        EXPECT_EQ(row.send(client, build).response.status, 500);
        EXPECT_EQ(fake.api().requests().size() - before, row.attemptsAt500);
        // An empty script gives the route back to the fake; otherwise the next row would get 500
        // where it expects 200 or 401.
        fake.api().script("POST", "/2/files/get_metadata", {});
    }
}

// The sends return a second 401 as a result, but the calls built on them, listFolder and metadata,
// turn it into an httpStatus error.
TEST_F(DropboxListingTest, ASecond401EndsARemoteCallWithItsStatus) {
    tokens->stored = "EXPIRED";
    tokens->renewed = "ALSO-EXPIRED";
    const std::optional<Kind> failure = dropboxFailure([&] { client.listFolder("/", std::nullopt, {}); });
    EXPECT_EQ(failure, Kind::httpStatus);
    try {
        client.metadata("/x", {});
    } catch (const CloudAccessError& error) {
        EXPECT_EQ(error, CloudAccessError::httpStatus(401));
    }
    // Each of the two calls starts again with the stored token and renews once; a failed renewal
    // is not remembered between them.
    EXPECT_EQ(tokens->calls(), (std::vector<bool>{false, true, false, true}));
}

// Follows a renewal through the token endpoint: the listing is refused, the refresh token is
// exchanged, and the listing is sent again, which makes the three requests counted below.
TEST_F(DropboxListingTest, TheRefreshClosureRenewsWithTheAppKeyAndKeepsTheRefreshToken) {
    fake.expireAccessToken("OLD");
    fake.addRefreshToken("R1");
    fake.addEntries("", {});
    tokens->refreshToken = "R1";
    EXPECT_EQ(client.listFolder("/", std::nullopt, {}), DropboxItemPage{});
    const std::vector<FakeHTTPRequest> requests = fake.api().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/oauth2/token");
    EXPECT_EQ(testing::decodeFakeFormItems(requests[1].body),
              (testing::FakeHTTPFields{
                  {"grant_type", "refresh_token"}, {"refresh_token", "R1"}, {"client_id", FakeDropbox::kAppKey}}));
    // The token used for the resend is also the one left in storage, so later calls can start with
    // it.
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + tokens->stored);
    EXPECT_EQ(tokens->refreshToken, "R1");
}

// Uses the client only through the provider interface, with the id and revision from the listing
// handed on to the read.
TEST_F(DropboxListingTest, TheFactorysClientReachesBothHostsAndRenewsWithTheAppKey) {
    fake.addFile("a.tvc", "r1", "0123456789");
    fake.expireAccessToken("OLD");
    fake.addRefreshToken("R1");
    tokens->refreshToken = "R1";
    const std::shared_ptr<CloudProviderAPI> made = CloudProviderAPIFactory::make(
        CloudProviderKind::dropbox, FakeDropbox::kAccountID, fake.settings(), tokens, http);
    const CloudProviderItemPage page = made->cloudItems("/", std::nullopt, {});
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].folderID, "/a.tvc");
    // Offset 2 and length 3 of "0123456789" select the bytes 2 to 4.
    EXPECT_EQ(made->cloudRead(page.items[0].id, *page.items[0].revision, 10, 2, 3, {}), (CloudBytes{'2', '3', '4'}));
    // The listing has already renewed the token, so the read needs no second attempt on the
    // content host.
    EXPECT_EQ(fake.content().requests().size(), 1u);
}

TEST_F(DropboxListingTest, AfterCloseEveryCallFailsClosedWithoutARequest) {
    fake.addFile("a.tvc", "r1", "0123456789");
    client.close();
    testing::TemporaryFolder folder;
    // Covers calls to both hosts. The cursor and revisions need not be valid, because the closed
    // check has to come before any use of them.
    const struct {
        const char* name;
        std::function<void()> call;
    } rows[] = {
        {"listing", [&] { client.cloudItems("/", std::nullopt, {}); }},
        {"continued listing", [&] { client.cloudItems("/", "cursor-1", {}); }},
        {"metadata", [&] { client.metadata("/a.tvc", {}); }},
        {"read", [&] { client.cloudRead("id:r1", "r1", 10, 0, 4, {}); }},
        {"download", [&] { client.cloudDownload("id:r1", "r1", 10, folder.file("d"), nullptr, std::nullopt, {}); }},
        {"account", [&] { client.account({}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dropboxFailure(row.call), Kind::closed);
    }
    EXPECT_TRUE(fake.api().requests().empty());
    EXPECT_TRUE(fake.content().requests().empty());
    // The download must fail before it creates its destination.
    EXPECT_FALSE(std::filesystem::exists(folder.file("d")));
}

}  // namespace
}  // namespace tessarine
