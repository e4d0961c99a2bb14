/*
 * Runs copyItem of a cloud mutation client against fake Google Drive, OneDrive, Box and Yandex
 * Disk servers and checks both its outcome and the requests it sent. Table rows get a new
 * MutationAccount, so ids, recorded requests and clock waits start afresh for each row. A case
 * fills account.drive or scripts server answers first, because the copy and its polling for
 * completion both happen inside the one copyItem call. mutationFailure turns that call into a
 * value to compare with the expected error, where nullopt means success. The recorded requests
 * then show what was sent, how often, and whether the token went with it.
 */
#include <gtest/gtest.h>

#include "tests/cloudcore/cloud_mutation_account.h"

namespace tessarine {
namespace {

using testing::FakeDriveItem;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using testing::MutationAccount;
using testing::mutationFailure;

// The folder flag is taken from the caller and not looked up. It matters to the request: the Box
// test expects a file copy under /2.0/files/ and a folder copy under /2.0/folders/.
CloudItemReference copySource(const std::string& id, bool isFolder = false) {
    CloudItemReference reference;
    reference.id = id;
    reference.isFolder = isFolder;
    return reference;
}

// Google Drive allows several items with one name in a folder, so the server would not refuse the
// copy and the client has to find the namesake itself. Only a file meeting a file under the
// replace policy gets the "not supported" error; once either side is a folder, replace and fail
// both end in filenameCollision.
TEST(CloudServerCopyTest, GoogleNamesakesStopTheCopyBeforeItIsSent) {
    const std::string replaceRefusal = "Replacing an existing Google Drive item is not supported by server copy.";
    const struct {
        const char* label;
        bool sourceFolder, namesakeFolder;
        CloudConflictPolicy policy;
        CloudAccessError failure;
    } rows[] = {
        {"two files, replace", false, false, CloudConflictPolicy::replace,
         CloudAccessError::operationFailed(replaceRefusal)},
        {"two files, fail", false, false, CloudConflictPolicy::fail, CloudAccessError::filenameCollision()},
        {"folder source, replace", true, false, CloudConflictPolicy::replace, CloudAccessError::filenameCollision()},
        {"folder source, fail", true, false, CloudConflictPolicy::fail, CloudAccessError::filenameCollision()},
        {"folder namesake, replace", false, true, CloudConflictPolicy::replace, CloudAccessError::filenameCollision()},
        {"folder namesake, fail", false, true, CloudConflictPolicy::fail, CloudAccessError::filenameCollision()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::googleDrive);
        const std::string source = account.drive.add({.name = "s", .parent = "root", .isFolder = row.sourceFolder});
        account.drive.add({.name = "taken", .parent = "root", .isFolder = row.namesakeFolder});
        EXPECT_EQ(mutationFailure([&] {
                      account.client.copyItem(copySource(source, row.sourceFolder), "/", "taken", row.policy, {});
                  }),
                  row.failure);
        // The right error alone would not prove that the copy was held back; a request sent before
        // the check would already have made a second "taken".
        EXPECT_TRUE(account.sent("POST", "/drive/v3/files/" + source + "/copy").empty());
    }
    // The counterpart without a namesake: the name "c" is free, so the copy is sent once and the
    // three bytes of "abc" come back as size 3.
    MutationAccount account(CloudProviderKind::googleDrive);
    const std::string source = account.drive.add({.name = "s", .parent = "root", .bytes = "abc"});
    const CloudProviderItem copy = account.client.copyItem(copySource(source), "/", "c", CloudConflictPolicy::fail, {});
    EXPECT_EQ(copy.name, "c");
    EXPECT_EQ(copy.size, 3u);
    const auto sent = account.sent("POST", "/drive/v3/files/" + source + "/copy");
    ASSERT_EQ(sent.size(), 1u);
    // The path "/" has become the folder id "root". In this initializer {"root"} is a one-element
    // array, while the outer pairs that start with a string form an object, giving
    // {"name":"c","parents":["root"]}.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"name", "c"}, {"parents", {"root"}}}));
    EXPECT_EQ(sent[0].query, (testing::FakeHTTPFields{{"fields", StandardCloudMutationClient::kGoogleItemFields}}));
}

// Follows a OneDrive copy that is accepted first and then watched through a monitor address on a
// separate fake server. The rows show which monitor answers end the wait: a 303 with or without a
// Location, "completed" under 200 or 202, and a 201 without a usable status all count as done,
// while an unreadable 202 counts as still running.
TEST(CloudServerCopyTest, OneDriveMonitorAnswers) {
    const auto progressing = FakeHTTPAnswer{202, {}, R"({"status":"inProgress"})"};
    // Done, the service answers 303 with the new item's address on the API,
    // which only a request with the token may read.
    const auto seeTheCopy = FakeHTTPAnswer{303, {{"Location", "the copy"}}};
    const struct {
        const char* label;
        std::vector<FakeHTTPAnswer> monitor;
        // The error expected from copyItem; nullopt means that the copy must succeed and return
        // the item.
        std::optional<CloudAccessError> failure;
        // The exact number of monitor requests, or nullopt where the transport's own repeats make
        // up the count and neither it nor the pauses are checked.
        std::optional<size_t> polls;
    } rows[] = {
        {"303 to the copy", {seeTheCopy}, std::nullopt, 1},
        {"in progress three times, then completed",
         {progressing, progressing, progressing, FakeHTTPAnswer{200, {}, R"({"status":"completed"})"}},
         std::nullopt,
         4},
        {"202 that says completed", {FakeHTTPAnswer{202, {}, R"({"status":"completed"})"}}, std::nullopt, 1},
        {"200 that says failed",
         {FakeHTTPAnswer{200, {}, R"({"status":"failed"})"}},
         CloudAccessError::operationFailed("OneDrive could not complete the operation."),
         1},
        {"deleteFailed",
         {FakeHTTPAnswer{202, {}, R"({"status":"deleteFailed"})"}},
         CloudAccessError::operationFailed("OneDrive could not complete the operation."),
         1},
        {"empty 303", {FakeHTTPAnswer{303}}, std::nullopt, 1},
        // After the transport's own repeats of a 5xx answer.
        {"empty 500", {FakeHTTPAnswer{500}}, CloudAccessError::httpStatus(500), std::nullopt},
        {"no JSON, 202 then 201",
         {FakeHTTPAnswer{202, {}, "not json"}, FakeHTTPAnswer{201, {}, "[]"}},
         std::nullopt,
         2},
        {"in progress for ever",
         {progressing},
         CloudAccessError::operationFailed("OneDrive did not finish the operation in time."),
         240},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::oneDrive);
        const std::string source = account.drive.add({.name = "s", .parent = "root", .bytes = "abc"});
        // The fake gives the copy the next id, then the monitor its number.
        std::vector<FakeHTTPAnswer> monitor = row.monitor;
        // The rows are built before any server exists, so "the copy" only holds the place of an
        // address that differs for each account. The 3 here and in /monitor/3 relies on the source
        // being the only item added; another one added before the copy would shift the ids.
        for (FakeHTTPAnswer& answer : monitor)
            for (auto& [name, value] : answer.headers)
                if (name == "Location") value = account.drive.server().url("/v1.0/me/drive/items/3");
        account.drive.monitor().script("GET", "/monitor/3", monitor);
        // Filled inside the lambda, so it stays empty when copyItem fails and is read only for
        // rows that expect success.
        std::optional<CloudProviderItem> copy;
        EXPECT_EQ(mutationFailure([&] {
                      copy = account.client.copyItem(copySource(source), "/", "c", CloudConflictPolicy::fail, {});
                  }),
                  row.failure);
        const std::vector<FakeHTTPRequest> polls = account.drive.monitor().requests();
        ASSERT_FALSE(polls.empty());
        // The monitor address is outside the API server, so polling it must not hand over the
        // account's token.
        for (const FakeHTTPRequest& poll : polls) EXPECT_EQ(poll.header("Authorization"), std::nullopt);
        if (row.polls) {
            EXPECT_EQ(polls.size(), *row.polls);
            // A pause after each unfinished answer, none before the first request.
            const size_t pauses = *row.polls == 240 ? 240 : *row.polls - 1;
            // The fake clock records the pauses. Four polls with the last one finished give 4 - 1
            // = 3 waits of 0.5; in the endless row all 240 answers are unfinished, so there are
            // 240 waits, 120 seconds in all.
            EXPECT_EQ(account.clock.waits(), std::vector<double>(pauses, 0.5));
        }
        if (!row.failure) {
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->name, "c");
            EXPECT_EQ(copy->size, 3u);
        }
        // Nothing went to the API without the token.
        for (const FakeHTTPRequest& request : account.drive.server().requests())
            EXPECT_NE(request.header("Authorization"), std::nullopt) << request.method << " " << request.path;
        const auto copies = account.sent("POST", "/v1.0/me/drive/items/" + source + "/copy");
        // Holds for the failing rows too: trouble at the monitor must not make the client send the
        // copy again, as that could start a second one.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(copies[0].body),
                  (nlohmann::json{{"name", "c"}, {"parentReference", {{"driveId", "drive-1"}, {"id", "root"}}}}));
        EXPECT_EQ(copies[0].query, (testing::FakeHTTPFields{{"@microsoft.graph.conflictBehavior", "fail"}}));
    }
}

// Covers copies that are settled without polling: the answer to the POST has no usable monitor
// address, already holds the item, or is an error. The second loop fails earlier still, at the
// request for the drive identifier.
TEST(CloudServerCopyTest, OneDriveCopyAnswersWithoutAMonitorToAsk) {
    const struct {
        const char* label;
        FakeHTTPAnswer answer;
        std::optional<CloudAccessError> failure;
    } rows[] = {
        {"http monitor", FakeHTTPAnswer{202, {{"Location", "http://127.0.0.1:1/monitor"}}},
         CloudAccessError::invalidHTTPResponse()},
        {"no Location", FakeHTTPAnswer{202}, CloudAccessError::invalidHTTPResponse()},
        {"the copy at once", FakeHTTPAnswer{201, {}, R"({"id":"new","name":"c"})"}, std::nullopt},
        {"409", FakeHTTPAnswer{409}, CloudAccessError::filenameCollision()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::oneDrive);
        // The item "s" is never added to the fake drive; the scripted answer for its path stands
        // in for it.
        account.drive.server().script("POST", "/v1.0/me/drive/items/s/copy", {row.answer});
        // The inner check of the id runs only if copyItem returns, so it matters just for the 201
        // row. The 409 row shows that the replace policy does not turn a collision into success.
        EXPECT_EQ(mutationFailure([&] {
                      EXPECT_EQ(account.client.copyItem(copySource("s"), "/", "c", CloudConflictPolicy::replace, {}).id,
                                "new");
                  }),
                  row.failure);
        EXPECT_TRUE(account.drive.monitor().requests().empty());
        // Goes further than the empty request list: a connection opened without a complete request
        // would show up here.
        EXPECT_EQ(account.drive.monitor().accepts(), 0u);
    }
    // The drive identifier must be a non-empty string.
    for (const std::string body : {R"({"id":""})", R"({"id":5})", "{}"}) {
        SCOPED_TRACE(body);
        MutationAccount account(CloudProviderKind::oneDrive);
        // The identifier becomes driveId in the body of the copy request, so it is fetched first,
        // and a bad one must stop the copy before the POST.
        account.drive.server().script("GET", "/v1.0/me/drive", {FakeHTTPAnswer{200, {}, body}});
        EXPECT_EQ(
            mutationFailure([&] { account.client.copyItem(copySource("s"), "/", "c", CloudConflictPolicy::fail, {}); }),
            CloudAccessError::invalidHTTPResponse());
        EXPECT_TRUE(account.sent("POST", "/v1.0/me/drive/items/s/copy").empty());
    }
}

// Box answers a copy at once, while Yandex Disk does so for a file and names an operation to ask
// about for a folder. In both halves the order counts, since later copies meet what earlier ones
// left in the same fake drive.
TEST(CloudServerCopyTest, BoxAndYandexDiskAnswers) {
    {
        MutationAccount account(CloudProviderKind::box);
        const std::string file = account.drive.add({.name = "s", .parent = "0", .bytes = "abc"});
        const std::string folder = account.drive.add({.name = "f", .parent = "0", .isFolder = true});
        // Besides being checked, this copy leaves the "c" that the later replace attempt collides
        // with.
        EXPECT_EQ(account.client.copyItem(copySource(file), "/", "c", CloudConflictPolicy::fail, {}).size, 3u);
        EXPECT_TRUE(
            account.client.copyItem(copySource(folder, true), "/", "g", CloudConflictPolicy::fail, {}).isFolder);
        const auto sent = account.sent("POST", "/2.0/files/" + file + "/copy");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"name", "c"}, {"parent", {{"id", "0"}}}}));
        EXPECT_EQ(account.sent("POST", "/2.0/folders/" + folder + "/copy").size(), 1u);
        // A taken name is the server's 409, whatever the policy.
        EXPECT_EQ(mutationFailure(
                      [&] { account.client.copyItem(copySource(file), "/", "c", CloudConflictPolicy::replace, {}); }),
                  CloudAccessError::filenameCollision());
        // A plain 200 is not accepted as a finished Box copy and is reported by its status. The
        // name "d" is free, so the scripted answer alone decides the result.
        account.drive.server().script("POST", "/2.0/files/" + file + "/copy", {FakeHTTPAnswer{200, {}, "{}"}});
        EXPECT_EQ(mutationFailure(
                      [&] { account.client.copyItem(copySource(file), "/", "d", CloudConflictPolicy::fail, {}); }),
                  CloudAccessError::httpStatus(200));
    }
    MutationAccount account(CloudProviderKind::yandexDisk);
    // Yandex Disk items are addressed by path, so no id needs to be kept: "s" in "disk:/" is
    // "disk:/s".
    account.drive.add({.name = "s", .parent = "disk:/", .bytes = "abc"});
    account.drive.add({.name = "f", .parent = "disk:/", .isFolder = true});
    // A file: 201, no status request.
    EXPECT_EQ(account.client.copyItem(copySource("disk:/s"), "/", "c", CloudConflictPolicy::fail, {}).id, "disk:/c");
    const auto sent = account.sent("POST", "/v1/disk/resources/copy");
    ASSERT_EQ(sent.size(), 1u);
    // The fail policy travels as overwrite=false, which leaves the refusal of a taken name to the
    // server.
    EXPECT_EQ(sent[0].query,
              (testing::FakeHTTPFields{{"from", "disk:/s"}, {"path", "disk:/c"}, {"overwrite", "false"}}));
    EXPECT_EQ(sent[0].header("Authorization"), "OAuth OLD");
    EXPECT_TRUE(account.sent("GET", "/v1/disk/operations/1").empty());
    // A folder: 202 and its operation, asked with the token.
    EXPECT_TRUE(
        account.client.copyItem(copySource("disk:/f", true), "/", "g", CloudConflictPolicy::replace, {}).isFolder);
    const auto operations = account.sent("GET", "/v1/disk/operations/1");
    // The file copy above started no operation, so the folder copy gets number 1, and its first
    // status answer already ends the wait without a pause.
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0].header("Authorization"), "OAuth OLD");
    EXPECT_TRUE(account.clock.waits().empty());
    // Only 201 and 202 are seen to work above; a 200 to the copy request must surface as
    // httpStatus(200).
    account.drive.server().script("POST", "/v1/disk/resources/copy", {FakeHTTPAnswer{200}});
    EXPECT_EQ(mutationFailure(
                  [&] { account.client.copyItem(copySource("disk:/s"), "/", "d", CloudConflictPolicy::fail, {}); }),
              CloudAccessError::httpStatus(200));
}

// The service names a long operation in its 202 body, a Link object; a
// Location header is read only where the body names none.
TEST(CloudServerCopyTest, YandexDiskOperations) {
    // A second server that stands for a foreign host. It is shared by all rows, so the single
    // check after the loop covers every one of them.
    testing::FakeHTTPServer elsewhere;
    const std::vector<FakeHTTPAnswer> success = {FakeHTTPAnswer{200, {}, R"({"status":"success"})"}};
    const struct {
        const char* label;
        std::optional<std::string> link;      // the body's href; "here": the fake's operation
        std::optional<std::string> location;  // the Location header, likewise
        // Status answers in order, empty where no status request may be made. A status that is not
        // a string, such as 5, counts as unfinished, so the first row takes three polls.
        std::vector<FakeHTTPAnswer> statuses;
        std::optional<CloudAccessError> failure;
        size_t polls;
    } rows[] = {
        {"in progress twice, then success",
         "here",
         std::nullopt,
         {FakeHTTPAnswer{200, {}, R"({"status":"in-progress"})"}, FakeHTTPAnswer{200, {}, R"({"status":5})"},
          FakeHTTPAnswer{200, {}, R"({"status":"success"})"}},
         std::nullopt,
         3},
        {"failed",
         "here",
         std::nullopt,
         {FakeHTTPAnswer{200, {}, R"({"status":"failed"})"}},
         CloudAccessError::operationFailed("Yandex Disk could not complete the operation."),
         1},
        {"in progress for ever",
         "here",
         std::nullopt,
         {FakeHTTPAnswer{200, {}, R"({"status":"in-progress"})"}},
         CloudAccessError::operationFailed("Yandex Disk did not finish the operation in time."),
         240},
        {"status answered 202",
         "here",
         std::nullopt,
         {FakeHTTPAnswer{202, {}, "{}"}},
         CloudAccessError::httpStatus(202),
         1},
        {"a Location and no link", std::nullopt, "here", success, std::nullopt, 1},
        {"the link wins over a Location elsewhere", "here", "elsewhere", success, std::nullopt, 1},
        {"neither link nor Location", std::nullopt, std::nullopt, {}, CloudAccessError::invalidHTTPResponse(), 0},
        {"link elsewhere", "elsewhere", "here", {}, CloudAccessError::invalidHTTPResponse(), 0},
        {"Location elsewhere", std::nullopt, "elsewhere", {}, CloudAccessError::invalidHTTPResponse(), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::yandexDisk);
        account.drive.add({.name = "f", .parent = "disk:/", .isFolder = true});
        // What the scripted copy would have made.
        account.drive.add({.name = "g", .parent = "disk:/", .isFolder = true});
        // Ports are known only once the servers run, so the words "here" and "elsewhere" are
        // turned into addresses for each row. The path is the same on both, which leaves the host
        // as the only difference.
        auto url = [&](const std::string& where) {
            return where == "here" ? account.drive.server().url("/v1/disk/operations/9")
                                   : elsewhere.url("/v1/disk/operations/9");
        };
        testing::FakeHTTPFields headers;
        if (row.location) headers.emplace_back("Location", url(*row.location));
        // Starts as an object because a default json value would be sent as null; a row without a
        // link thus answers "{}".
        nlohmann::json body = nlohmann::json::object();
        if (row.link) body = {{"href", url(*row.link)}, {"method", "GET"}, {"templated", false}};
        account.drive.server().script("POST", "/v1/disk/resources/copy", {FakeHTTPAnswer{202, headers, body.dump()}});
        if (!row.statuses.empty()) account.drive.server().script("GET", "/v1/disk/operations/9", row.statuses);
        EXPECT_EQ(mutationFailure([&] {
                      account.client.copyItem(copySource("disk:/f", true), "/", "g", CloudConflictPolicy::fail, {});
                  }),
                  row.failure);
        // A link to the other server gives zero polls even when the Location is good: a refused
        // link does not fall back to the header.
        EXPECT_EQ(account.sent("GET", "/v1/disk/operations/9").size(), row.polls);
        // Zero polls need their own case, since 0 - 1 in size_t would wrap to a huge count.
        // Otherwise 3 polls give 2 pauses, and 240 unfinished ones give 240.
        const size_t pauses = row.polls == 240 ? 240 : (row.polls > 0 ? row.polls - 1 : 0);
        EXPECT_EQ(account.clock.waits(), std::vector<double>(pauses, 0.5));
    }
    // The token went nowhere else.
    EXPECT_EQ(elsewhere.accepts(), 0u);
}

}  // namespace
}  // namespace tessarine
