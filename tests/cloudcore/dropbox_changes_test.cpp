/*
 * Checks creating, copying, moving and deleting items through the Dropbox client. The fixture
 * builds a small tree in the fake, and the tests compare three things: the returned item or error,
 * the JSON bodies that were sent, and what the fake holds afterwards. How many metadata lookups go
 * with a change matters as much as its result, so many checks count requests by path. Table rows
 * share one fake, and in the move and delete tests later rows rely on what earlier ones did.
 */
#include <gtest/gtest.h>

#include "tests/cloudcore/dropbox_test_fixture.h"

namespace tessarine {
namespace {

using testing::dropboxFailure;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using testing::FakeHTTPServer;
using Kind = CloudAccessError::Kind;

// Returns the bodies sent to one path in the order of the request log. It parses each match, so it
// suits routes with JSON bodies; an empty or malformed body would throw.
std::vector<nlohmann::json> dropboxChangeBodies(const FakeHTTPServer& server, const std::string& path) {
    std::vector<nlohmann::json> bodies;
    for (const FakeHTTPRequest& request : server.requests()) {
        if (request.path == path) bodies.push_back(nlohmann::json::parse(request.body));
    }
    return bodies;
}

// Starts each test with folder A, its child B and a file in the root. The tests address them by
// the fake's identifiers: id:folder/a, id:folder/a/b and id:r1.
struct DropboxChangesTest : testing::DropboxClientFixture {
    DropboxChangesTest() {
        fake.addFolder("/A");
        fake.addFolder("/A/B");
        fake.addFile("f.txt", "r1", "twelve bytes");
    }
    // Counts from the start of the test, so a check on a single call needs the value from before
    // it.
    size_t sent(const std::string& path) { return dropboxChangeBodies(fake.api(), path).size(); }
    // Refers to the file made in the constructor, whose content is 12 bytes long. Passing no
    // revision means that moves and deletes have nothing to compare; "r0" stands for an outdated
    // one, "r1" for the current one.
    CloudItemReference file(std::optional<std::string> revision) const {
        return {"id:r1", "/", "f.txt", false, 12, std::move(revision), std::nullopt};
    }
};

TEST_F(DropboxChangesTest, CreatesFoldersAtTheChildPathWithoutTheIdentifier) {
    // Both "/" and "" mean the root, and a slash at the end of the parent must not be doubled:
    // "/A/B/" with "New" gives "/A/B/New".
    const struct {
        const char* parent;
        const char* name;
        const char* path;
    } rows[] = {{"/", "New", "/New"}, {"", "Other", "/Other"}, {"/A/B/", "New", "/A/B/New"}, {"/A", "C", "/A/C"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const CloudProviderItem made = client.createFolder(row.parent, row.name, "creation-one", {});
        const auto bodies = dropboxChangeBodies(fake.api(), "/2/files/create_folder_v2");
        ASSERT_FALSE(bodies.empty());
        // With autorename off, a taken name is answered as a conflict instead of producing a
        // folder under another name.
        EXPECT_EQ(bodies.back(), (nlohmann::json{{"path", row.path}, {"autorename", false}}));
        EXPECT_TRUE(made.isFolder);
        EXPECT_EQ(made.folderID, row.path);
        EXPECT_EQ(made.name, row.name);
        EXPECT_EQ(fake.entry(row.path)["id"], made.id);
    }
    // The creation identifier is an argument of createFolder but must not appear in any request,
    // lookups included.
    for (const FakeHTTPRequest& request : fake.api().requests())
        EXPECT_EQ(request.body.find("creation-one"), std::string::npos) << request.path;
}

TEST_F(DropboxChangesTest, AnAnsweredConflictIsTheFolderStandingThere) {
    const CloudProviderItem first = client.createFolder("/", "Twice", "creation-one", {});
    const size_t before = fake.api().requests().size();
    const CloudProviderItem second = client.createFolder("/", "Twice", "creation-two", {});
    // The second call has a different creation identifier and still returns the first folder, so
    // an existing folder of that name counts as success.
    EXPECT_EQ(second, first);
    EXPECT_TRUE(second.isFolder);
    const auto requests = fake.api().requests();
    // This has to stop the test on a mismatch, because the next lines index two entries past the
    // old end.
    ASSERT_EQ(requests.size(), before + 2) << "a conflict takes one lookup and nothing more";
    EXPECT_EQ(requests[before].path, "/2/files/create_folder_v2");
    EXPECT_EQ(requests[before + 1].path, "/2/files/get_metadata");
    EXPECT_EQ(nlohmann::json::parse(requests[before + 1].body), (nlohmann::json{{"path", "/Twice"}}));
}

TEST_F(DropboxChangesTest, AConflictWithAFileOrAFailedLookupIsACollision) {
    EXPECT_EQ(dropboxFailure([&] { client.createFolder("/", "f.txt", "c", {}); }), Kind::filenameCollision);
    // Folder A exists, so a working lookup would make this call succeed. The refused lookup alone
    // turns it into a collision.
    fake.api().script("POST", "/2/files/get_metadata", {FakeHTTPAnswer{400, {}, "refused"}});
    EXPECT_EQ(dropboxFailure([&] { client.createFolder("/", "A", "c", {}); }), Kind::filenameCollision);
    // One lookup for each of the two conflicts: the refused one is not repeated.
    EXPECT_EQ(sent("/2/files/get_metadata"), 2u);
}

TEST_F(DropboxChangesTest, CopiesNeverReplace) {
    fake.addFile("g.txt", "r2", "other");
    const CloudItemReference item = file(std::nullopt);
    // Even under the replace policy a taken name is a collision, and the bytes standing there stay
    // as they were.
    EXPECT_EQ(dropboxFailure([&] { client.copyItem(item, "/", "g.txt", CloudConflictPolicy::replace, {}); }),
              Kind::filenameCollision);
    EXPECT_EQ(fake.fileBytes(fake.entry("/g.txt")["rev"]), "other");
    const CloudProviderItem copy = client.copyItem(item, "/A/B", "copy.txt", CloudConflictPolicy::fail, {});
    EXPECT_EQ(copy.folderID, "/A/B/copy.txt");
    EXPECT_NE(copy.id, "id:r1");
    EXPECT_EQ(fake.fileBytes(*copy.revision), "twelve bytes");
    const auto bodies = dropboxChangeBodies(fake.api(), "/2/files/copy_v2");
    // Both copies reached the server, so the collision above was the server's answer and not a
    // check made beforehand.
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) {
        EXPECT_EQ(body["from_path"], "id:r1");
        EXPECT_EQ(body["autorename"], false);
        EXPECT_EQ(body["allow_ownership_transfer"], false);
    }
    EXPECT_EQ(bodies[1]["to_path"], "/A/B/copy.txt");
    // Unlike createFolder, a copy does not look up what stands at the target after a conflict.
    EXPECT_EQ(sent("/2/files/get_metadata"), 0u);
}

TEST_F(DropboxChangesTest, MovesGuardFileRevisionsOnly) {
    // The order of rows matters. The file moves into /A, B leaves for /B2, then A becomes /A2 and
    // takes the file along, so the last row finds it there and renames it. A missing parent or
    // name is filled from the item: "/A2" and "kept.txt" give "/A2/kept.txt".
    const struct {
        const char* name;
        CloudItemReference item;
        std::optional<std::string> parent;
        std::optional<std::string> newName;
        std::optional<Kind> failure;
        const char* toPath;  // nullptr: no move sent
        // Only a file with a revision costs a lookup. The folder row carries an outdated revision
        // and is moved without one.
        size_t lookups;
    } rows[] = {
        {"stale revision", file("r0"), "/A", std::nullopt, Kind::remoteObjectChanged, nullptr, 1},
        {"current revision", file("r1"), "/A", std::nullopt, std::nullopt, "/A/f.txt", 1},
        {"no revision", {"id:folder/a/b", "/A", "B", false, {}, {}, {}}, "/", "B2", std::nullopt, "/B2", 0},
        {"a folder with a stale revision",
         {"id:folder/a", "/", "A", true, {}, "r0", {}},
         std::nullopt,
         "A2",
         std::nullopt,
         "/A2",
         0},
        {"neither parent nor name",
         {"id:r1", "/A2", "kept.txt", false, {}, {}, {}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "/A2/kept.txt",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t lookups = sent("/2/files/get_metadata");
        const size_t moves = sent("/2/files/move_v2");
        // Assigned inside the call below, so it stays empty when the move throws.
        std::optional<CloudProviderItem> moved;
        EXPECT_EQ(dropboxFailure([&] { moved = client.moveItem(row.item, row.parent, row.newName, {}); }), row.failure);
        EXPECT_EQ(sent("/2/files/get_metadata") - lookups, row.lookups);
        const auto bodies = dropboxChangeBodies(fake.api(), "/2/files/move_v2");
        if (!row.toPath) {
            EXPECT_EQ(bodies.size(), moves);
            continue;
        }
        ASSERT_EQ(bodies.size(), moves + 1);
        EXPECT_EQ(bodies.back(),
                  (nlohmann::json{{"from_path", row.item.id}, {"to_path", row.toPath}, {"autorename", false}}));
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->id, row.item.id);
        EXPECT_EQ(moved->folderID, row.toPath);
    }
    // B was moved out before its old parent was renamed, so it still stands at /B2.
    EXPECT_EQ(fake.entry("/B2")["id"], "id:folder/a/b");
}

TEST_F(DropboxChangesTest, DeletesOnlyWhatIsProvenThereOrGone) {
    const CloudItemReference gone{"id:nothing", "/", "gone", false, {}, {}, {}};
    const CloudItemReference malformed{"bad/path/", "/", "bad", false, {}, {}, {}};
    const CloudItemReference folder{"id:folder/a", "/", "A", true, {}, "r0", {}};
    // A delete first asks for the item's metadata. If Dropbox does not know the item, the goal is
    // already reached and the call succeeds without sending a delete. A malformed path, a 404 or a
    // 409 with another tag proves nothing about the item, so the call fails and nothing is
    // deleted.
    const struct {
        const char* name;
        CloudItemReference item;
        // Replaces the fake's own answer to the lookup; without a value the fake answers from its
        // tree.
        std::optional<FakeHTTPAnswer> probe;
        std::optional<Kind> failure;
        // Zero means that the status is not compared.
        int status;
        bool deleteSent;
    } rows[] = {
        {"unknown to Dropbox", gone, std::nullopt, std::nullopt, 0, false},
        {"malformed path", malformed, std::nullopt, Kind::httpStatus, 409, false},
        {"probe answered 404", file(std::nullopt), FakeHTTPAnswer{404, {}, "{}"}, Kind::httpStatus, 404, false},
        {"probe answered 409 of another tag", file(std::nullopt),
         FakeHTTPAnswer{
             409,
             {},
             R"({"error_summary":"path/restricted_content/","error":{".tag":"path","path":{".tag":"restricted_content"}}})"},
         Kind::httpStatus, 409, false},
        {"stale revision", file("r0"), std::nullopt, Kind::remoteObjectChanged, 0, false},
        {"a folder with any revision", folder, std::nullopt, std::nullopt, 0, true},
        {"current revision", file("r1"), std::nullopt, std::nullopt, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The script is set even for rows without a probe: an empty list clears the answer left by
        // the row before.
        fake.api().script("POST", "/2/files/get_metadata",
                          row.probe ? std::vector{*row.probe} : std::vector<FakeHTTPAnswer>{});
        const size_t deletes = sent("/2/files/delete_v2");
        // Taken before the call, so that a row without a delete can show the entry unchanged. For
        // an unknown item both values are null.
        const nlohmann::json before = fake.entry(row.item.id);
        try {
            client.deleteItem(row.item, {});
            EXPECT_FALSE(row.failure);
        } catch (const CloudAccessError& error) {
            // Comparing with an empty optional is false, so an error in a row that expects success
            // fails here.
            EXPECT_EQ(error.kind(), row.failure);
            if (row.status) {
                EXPECT_EQ(error.status(), row.status);
            }
        }
        EXPECT_EQ(sent("/2/files/delete_v2") - deletes, row.deleteSent ? 1u : 0u);
        if (row.deleteSent) {
            EXPECT_EQ(dropboxChangeBodies(fake.api(), "/2/files/delete_v2").back(),
                      (nlohmann::json{{"path", row.item.id}}));
            EXPECT_TRUE(fake.entry(row.item.id).is_null());
        } else {
            EXPECT_EQ(fake.entry(row.item.id), before);
        }
    }
    EXPECT_TRUE(fake.entry("/A/B").is_null()) << "a deleted folder takes its children";
}

TEST_F(DropboxChangesTest, RefusalsAndAnswersWithoutAnItem) {
    // Without a revision a move needs no lookup, so the scripted answer on the change's own route
    // decides the outcome.
    const CloudItemReference item = file(std::nullopt);
    const struct {
        const char* route;
        std::function<void()> call;
    } calls[] = {
        {"/2/files/create_folder_v2", [&] { client.createFolder("/", "New", "c", {}); }},
        {"/2/files/copy_v2", [&] { client.copyItem(item, "/", "copy", CloudConflictPolicy::fail, {}); }},
        {"/2/files/move_v2", [&] { client.moveItem(item, "/A", std::nullopt, {}); }},
        {"/2/files/delete_v2", [&] { client.deleteItem(item, {}); }},
    };
    // A 404 to the change itself means noSuchItem, whereas a 404 to the lookup before a delete
    // stays an httpStatus error. A status of zero is not compared.
    const struct {
        FakeHTTPAnswer answer;
        Kind kind;
        int status;
        // Marks successful answers that lack a usable item. Deleting returns no item, so these
        // rows are skipped for it.
        bool readsMetadata;
    } answers[] = {
        {FakeHTTPAnswer{429, {}, "{}"}, Kind::httpStatus, 429, false},
        {FakeHTTPAnswer{503, {}, "{}"}, Kind::httpStatus, 503, false},
        {FakeHTTPAnswer{412, {}, "{}"}, Kind::httpStatus, 412, false},
        {FakeHTTPAnswer{403, {}, "{}"}, Kind::permissionDenied, 0, false},
        {FakeHTTPAnswer{404, {}, "{}"}, Kind::noSuchItem, 0, false},
        {FakeHTTPAnswer{200, {}, "{}"}, Kind::invalidHTTPResponse, 0, true},
        {FakeHTTPAnswer{200, {}, R"({"metadata":{}})"}, Kind::invalidHTTPResponse, 0, true},
        {FakeHTTPAnswer{200, {}, R"({"metadata":[]})"}, Kind::invalidHTTPResponse, 0, true},
        {FakeHTTPAnswer{200, {}, "[]"}, Kind::invalidHTTPResponse, 0, true},
    };
    for (const auto& call : calls) {
        for (const auto& answer : answers) {
            if (std::string(call.route) == "/2/files/delete_v2" && answer.readsMetadata) continue;
            SCOPED_TRACE(std::string(call.route) + " " + std::to_string(answer.answer.status) + " " +
                         answer.answer.body);
            fake.api().script("POST", call.route, {answer.answer});
            const size_t before = sent(call.route);
            try {
                call.call();
                ADD_FAILURE() << "no error";
            } catch (const CloudAccessError& error) {
                EXPECT_EQ(error.kind(), answer.kind);
                if (answer.status) {
                    EXPECT_EQ(error.status(), answer.status);
                }
            }
            // Changes are not repeated, not even after 429 or 503.
            EXPECT_EQ(sent(call.route) - before, 1u) << "sent once";
        }
        fake.api().script("POST", call.route, {FakeHTTPAnswer{200, {}, "not json"}});
        if (std::string(call.route) != "/2/files/delete_v2") {
            // The inner try catches a CloudAccessError and reports it, so the outer check passes
            // only if the JSON reader's own exception gets through.
            EXPECT_THROW(
                try { call.call(); } catch (const CloudAccessError&) { ADD_FAILURE() << "the reader's error"; },
                std::exception);
        }
    }
}

}  // namespace
}  // namespace tessarine
