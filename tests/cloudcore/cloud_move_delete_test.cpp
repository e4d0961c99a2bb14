/*
 * Runs moves and deletes of the mutation client against a fake drive and checks the requests sent,
 * the error thrown and the state left on the drive. The providers guard a change in two ways:
 * Google Drive and Yandex Disk read the item first and stop on a stale tag, while OneDrive and Box
 * send the tag as If-Match and let the server refuse. A reference without a tag is changed
 * unconditionally. Yandex Disk may also answer with an operation, which the client follows on the
 * provider's own server. Each case builds its own account, so request counts start from zero.
 */
#include <gtest/gtest.h>

#include "cloudcore/cloud_provider_api_factory.h"
#include "tests/cloudcore/cloud_mutation_account.h"

namespace tessarine {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using testing::MutationAccount;
using testing::mutationFailure;

// A reference as a listing gives it (designated initialisers would leave
// members without initialisers, which g++ warns about).
CloudItemReference changedItem(const std::string& id, const std::string& parentID = {}, const std::string& name = {},
                               std::optional<std::string> tag = std::nullopt, bool isFolder = false) {
    CloudItemReference reference;
    reference.id = id;
    reference.parentID = parentID;
    reference.name = name;
    // An empty tag asks for an unconditional change; a given one must match the item's current tag
    // or the change fails with remoteObjectChanged.
    reference.metadataRevision = std::move(tag);
    reference.isFolder = isFolder;
    return reference;
}

// The requests of that method whose path begins so.
std::vector<FakeHTTPRequest> changeRequests(const MutationAccount& account, const std::string& method,
                                            const std::string& prefix) {
    std::vector<FakeHTTPRequest> found;
    for (const FakeHTTPRequest& request : account.drive.requests()) {
        // A prefix is enough where the rest of the path is an item's or operation's id that the
        // test need not know.
        if (request.method == method && request.path.starts_with(prefix)) found.push_back(request);
    }
    return found;
}

// A move is one PATCH. The name travels in the body, and the parents in the query as addParents
// and removeParents, which are left out when the item stays where it is. With nothing to change,
// the PATCH still goes out with an empty object as its body.
TEST(CloudMoveDeleteTest, GoogleParentsAndNames) {
    const struct {
        const char* label;
        bool inSubfolder;                        // else in the root
        std::optional<std::string> destination;  // "sub": the subfolder
        std::optional<std::string> newName;
        testing::FakeHTTPFields parents;  // beside "fields"
        nlohmann::json body;
        std::string parentAfter;  // "sub" or "root"
    } rows[] = {
        {"same parent", true, "sub", "n", {}, {{"name", "n"}}, "sub"},
        {"/ against /", false, "/", std::nullopt, {}, nlohmann::json::object(), "root"},
        {"subfolder to /",
         true,
         "/",
         std::nullopt,
         {{"addParents", "root"}, {"removeParents", "sub"}},
         nlohmann::json::object(),
         "root"},
        {"/ to a subfolder",
         false,
         "sub",
         std::nullopt,
         {{"addParents", "sub"}, {"removeParents", "root"}},
         nlohmann::json::object(),
         "sub"},
        {"rename only", true, std::nullopt, "n", {}, {{"name", "n"}}, "sub"},
        {"nothing at all", true, std::nullopt, std::nullopt, {}, nlohmann::json::object(), "sub"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::googleDrive);
        // The fixed id lets the table name the subfolder before the drive exists.
        const std::string sub = account.drive.add({.id = "sub", .name = "S", .parent = "root", .isFolder = true});
        const std::string id = account.drive.add({.name = "a", .parent = row.inSubfolder ? sub : "root"});
        // The reference spells the root "/" while the drive calls it "root". Both spellings must
        // count as one folder, or the row "/ against /" would send a needless pair of parents.
        const CloudItemReference reference = changedItem(id, row.inSubfolder ? sub : "/", "a");
        const CloudProviderItem moved = account.client.moveItem(reference, row.destination, row.newName, {});
        EXPECT_EQ(moved.name, row.newName.value_or("a"));
        const auto patches = account.sent("PATCH", "/drive/v3/files/" + id);
        ASSERT_EQ(patches.size(), 1u);
        // The query is compared as an ordered list: fields first, then addParents, then
        // removeParents.
        testing::FakeHTTPFields query = {{"fields", StandardCloudMutationClient::kGoogleItemFields}};
        query.insert(query.end(), row.parents.begin(), row.parents.end());
        EXPECT_EQ(patches[0].query, query);
        EXPECT_EQ(nlohmann::json::parse(patches[0].body), row.body);
        EXPECT_EQ(account.drive.item(id)->parent, row.parentAfter);
        // Without a tag nothing is read first.
        EXPECT_TRUE(account.sent("GET", "/drive/v3/files/" + id).empty());
    }
}

// With a tag, the client first reads version and trashed. It goes on if the version equals the tag
// and the item is not trashed. A missing version counts as changed, and a trashed item as gone
// even though its version matches.
TEST(CloudMoveDeleteTest, GoogleVersionReads) {
    const struct {
        const char* label;
        std::optional<FakeHTTPAnswer> read;  // none: the fake's own
        std::string tag;
        std::optional<CloudAccessError> failure;
    } rows[] = {
        {"the current version", std::nullopt, "1", std::nullopt},
        {"numeric version 12", FakeHTTPAnswer{200, {}, R"({"version":12,"trashed":false})"}, "12", std::nullopt},
        {"another version", std::nullopt, "7", CloudAccessError::remoteObjectChanged()},
        {"no version", FakeHTTPAnswer{200, {}, R"({"trashed":false})"}, "1", CloudAccessError::remoteObjectChanged()},
        {"trashed", FakeHTTPAnswer{200, {}, R"({"version":"1","trashed":true})"}, "1", CloudAccessError::noSuchItem()},
        {"404", FakeHTTPAnswer{404}, "1", CloudAccessError::noSuchItem()},
    };
    // Moves and deletes must pass the same guard, so the table runs once for each.
    for (const bool deleting : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.label) + (deleting ? ", delete" : ", move"));
            MutationAccount account(CloudProviderKind::googleDrive);
            const std::string id = account.drive.add({.name = "a", .parent = "root"});
            // Just the GET is scripted. The PATCH after it is answered by the fake drive, so the
            // item must really be there.
            if (row.read) account.drive.server().script("GET", "/drive/v3/files/" + id, {*row.read});
            const CloudItemReference reference = changedItem(id, "/", "a", row.tag);
            // For rows without a failure both sides are empty, which says that the call returned
            // normally.
            EXPECT_EQ(mutationFailure([&] {
                          if (deleting)
                              account.client.deleteItem(reference, {});
                          else
                              account.client.moveItem(reference, std::nullopt, "b", {});
                      }),
                      row.failure);
            const auto reads = account.sent("GET", "/drive/v3/files/" + id);
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(reads[0].query, (testing::FakeHTTPFields{{"fields", "version,trashed"}}));
            const auto patches = account.sent("PATCH", "/drive/v3/files/" + id);
            // A refused read must stop the change before it is sent, so the count of PATCH
            // requests tells a guard from a late error.
            EXPECT_EQ(patches.size(), row.failure ? 0u : 1u);
            // Deleting on Google Drive means marking as trashed: the item stays on the drive with
            // its flag set, and can still be looked up.
            if (deleting && !patches.empty()) {
                EXPECT_EQ(nlohmann::json::parse(patches[0].body), (nlohmann::json{{"trashed", true}}));
                EXPECT_EQ(patches[0].query, (testing::FakeHTTPFields{{"fields", "id,trashed"}}));
                EXPECT_TRUE(account.drive.item(id)->trashed);
            }
        }
    }
}

// Neither provider is asked for the item beforehand. The tag goes along with the change itself,
// which leaves no gap between comparing and changing.
TEST(CloudMoveDeleteTest, OneDriveAndBoxSendTheTagAsIfMatch) {
    const struct {
        CloudProviderKind provider;
        // The fake drive files its items under the provider's own root id, whereas the reference
        // below says "/".
        std::string root;
        std::string changeMethod;
        std::string prefix;
        nlohmann::json emptyMove;
    } providers[] = {
        {CloudProviderKind::oneDrive, "root", "PATCH", "/v1.0/me/drive/items/", nlohmann::json::object()},
        {CloudProviderKind::box, "0", "PUT", "/2.0/files/", nlohmann::json::object()},
    };
    const struct {
        const char* label;
        std::optional<std::string> tag;
        std::optional<CloudAccessError> failure;
    } rows[] = {
        {"no tag", std::nullopt, std::nullopt},
        {"current tag", "1", std::nullopt},
        {"stale tag", "0", CloudAccessError::remoteObjectChanged()},
    };
    for (const auto& provider : providers) {
        for (const auto& row : rows) {
            for (const bool deleting : {false, true}) {
                SCOPED_TRACE(std::string(cloudProviderRawValue(provider.provider)) + ", " + row.label +
                             (deleting ? ", delete" : ", move"));
                MutationAccount account(provider.provider);
                // A freshly added item carries the tag 1, which makes "1" the current tag in the
                // table and "0" a stale one.
                const std::string id = account.drive.add({.name = "a", .parent = provider.root});
                const CloudItemReference reference = changedItem(id, "/", "a", row.tag);
                EXPECT_EQ(mutationFailure([&] {
                              if (deleting)
                                  account.client.deleteItem(reference, {});
                              else
                                  account.client.moveItem(reference, std::nullopt, std::nullopt, {});
                          }),
                          row.failure);
                // One request is expected even for the stale tag, because it is the server that
                // compares and refuses.
                const auto sent = changeRequests(account, deleting ? "DELETE" : provider.changeMethod, provider.prefix);
                ASSERT_EQ(sent.size(), 1u);
                // Without a tag the header must be absent, not empty; both sides are then empty
                // optionals.
                EXPECT_EQ(sent[0].header("If-Match"), row.tag);
                if (!deleting) {
                    EXPECT_EQ(nlohmann::json::parse(sent[0].body), provider.emptyMove);
                }
                // The item must survive a move and a refused delete, and be gone after a delete
                // that succeeded.
                EXPECT_EQ(account.drive.item(id).has_value(), !deleting || row.failure.has_value());
            }
        }
    }
    // A move to "/" and a new name.
    MutationAccount account(CloudProviderKind::box);
    const std::string id = account.drive.add({.name = "a", .parent = "5"});
    EXPECT_EQ(account.client.moveItem(changedItem(id, "5", "a"), "/", "b", {}).name, "b");
    const auto sent = account.sent("PUT", "/2.0/files/" + id);
    ASSERT_EQ(sent.size(), 1u);
    // The doubled inner braces make the parent an object, {"id":"0"}. With single braces the JSON
    // library would build an array of two strings.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"name", "b"}, {"parent", {{"id", "0"}}}}));
    EXPECT_EQ(sent[0].query,
              (testing::FakeHTTPFields{{"fields", "id,name,type,size,etag,file_version,sha1,modified_at"}}));
}

// An item that is already gone is what a delete wants, so 404 counts as success. Other statuses
// still fail, as the 409 in the second half shows.
TEST(CloudMoveDeleteTest, ADeleteAnswered404IsDone) {
    const struct {
        CloudProviderKind provider;
        std::string method, path;
    } rows[] = {
        {CloudProviderKind::googleDrive, "PATCH", "/drive/v3/files/x"},
        {CloudProviderKind::oneDrive, "DELETE", "/v1.0/me/drive/items/x"},
        {CloudProviderKind::box, "DELETE", "/2.0/folders/x"},
        {CloudProviderKind::yandexDisk, "DELETE", "/v1/disk/resources"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(row.provider)));
        // The drive is left empty, so the first delete of "x" gets its 404 from the fake itself,
        // without a script.
        MutationAccount account(row.provider);
        EXPECT_EQ(mutationFailure([&] { account.client.deleteItem(changedItem("x", {}, {}, std::nullopt, true), {}); }),
                  std::nullopt);
        // Success must come from a request that was really sent, once and without a repeat. The
        // reference is a folder, which is why Box is asked under folders and not files.
        EXPECT_EQ(account.sent(row.method, row.path).size(), 1u);
        // Scripted after the first delete, since that one would otherwise take this answer.
        account.drive.server().script(row.method, row.path, {FakeHTTPAnswer{409}});
        EXPECT_EQ(mutationFailure([&] { account.client.deleteItem(changedItem("x", {}, {}, std::nullopt, true), {}); }),
                  CloudAccessError::filenameCollision());
    }
}

TEST(CloudMoveDeleteTest, YandexDiskMovesAndDeletes) {
    {
        // The steps of this block share one drive and depend on their order: each works on the
        // paths and tags that the steps before it left behind.
        MutationAccount account(CloudProviderKind::yandexDisk);
        account.drive.add({.name = "d", .parent = "disk:/", .isFolder = true});
        account.drive.add({.name = "a", .parent = "disk:/d", .bytes = "abc"});
        // Neither parent nor name: its own path.
        const CloudItemReference reference = changedItem("disk:/d/a", "disk:/d", "a");
        EXPECT_EQ(account.client.moveItem(reference, std::nullopt, std::nullopt, {}).id, "disk:/d/a");
        // The first move left the item on its own path, so the same reference is still valid here.
        // After these two moves the drive accepts the tag 3 and refuses 1, which the deletes below
        // rely on.
        EXPECT_EQ(account.client.moveItem(reference, "/", "b", {}).id, "disk:/b");
        const auto moves = account.sent("POST", "/v1/disk/resources/move");
        ASSERT_EQ(moves.size(), 2u);
        // Source and target are both full paths, and overwrite is false, so an item already at the
        // target is not replaced.
        EXPECT_EQ(moves[0].query,
                  (testing::FakeHTTPFields{{"from", "disk:/d/a"}, {"path", "disk:/d/a"}, {"overwrite", "false"}}));
        EXPECT_EQ(moves[1].query,
                  (testing::FakeHTTPFields{{"from", "disk:/d/a"}, {"path", "disk:/b"}, {"overwrite", "false"}}));
        // A stale tag is read first and stops the change; a gone item too.
        EXPECT_EQ(mutationFailure([&] { account.client.deleteItem(changedItem("disk:/b", {}, {}, "1"), {}); }),
                  CloudAccessError::remoteObjectChanged());
        EXPECT_EQ(mutationFailure([&] { account.client.deleteItem(changedItem("disk:/c", {}, {}, "1"), {}); }),
                  CloudAccessError::noSuchItem());
        // Both refusals came from the read alone; no DELETE may have gone out yet.
        EXPECT_TRUE(account.sent("DELETE", "/v1/disk/resources").empty());
        // A file: 204 at once; a folder: its operation.
        account.client.deleteItem(changedItem("disk:/b", {}, {}, "3"), {});
        // The folder is empty by now, because its one file was moved to the root above.
        account.client.deleteItem(changedItem("disk:/d", {}, {}, std::nullopt, true), {});
        const auto deletes = account.sent("DELETE", "/v1/disk/resources");
        ASSERT_EQ(deletes.size(), 2u);
        // The delete asks for permanently=false, so the provider does not erase the item for good.
        EXPECT_EQ(deletes[0].query, (testing::FakeHTTPFields{{"path", "disk:/b"}, {"permanently", "false"}}));
        // One poll for the whole block: it belongs to the folder's delete, so neither the moves
        // nor the file's delete may ask for an operation.
        EXPECT_EQ(changeRequests(account, "GET", "/v1/disk/operations/").size(), 1u);
        EXPECT_TRUE(account.drive.items().empty());
        // The first poll already finds the operation finished, so the client must not have waited
        // on the clock.
        EXPECT_TRUE(account.clock.waits().empty());
    }
    // A second server on another address, declared outside the loops so that its count covers the
    // moves and the deletes alike.
    testing::FakeHTTPServer elsewhere;
    const struct {
        const char* label;
        std::optional<std::string> location;
    } rows[] = {{"202 without Location", std::nullopt}, {"Location elsewhere", elsewhere.url("/v1/disk/operations/1")}};
    for (const auto& row : rows) {
        for (const bool deleting : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (deleting ? ", delete" : ", move"));
            MutationAccount account(CloudProviderKind::yandexDisk);
            account.drive.add({.name = "a", .parent = "disk:/", .bytes = "abc"});
            testing::FakeHTTPFields headers;
            if (row.location) headers.emplace_back("Location", *row.location);
            // A 202 promises an operation, and its address stands in the Location header. Without
            // a usable one the outcome can't be learned, so the call must fail and not report
            // success.
            account.drive.server().script(deleting ? "DELETE" : "POST",
                                          deleting ? "/v1/disk/resources" : "/v1/disk/resources/move",
                                          {FakeHTTPAnswer{202, headers, "{}"}});
            EXPECT_EQ(mutationFailure([&] {
                          const CloudItemReference reference = changedItem("disk:/a", "disk:/", "a");
                          if (deleting)
                              account.client.deleteItem(reference, {});
                          else
                              account.client.moveItem(reference, std::nullopt, "b", {});
                      }),
                      CloudAccessError::invalidHTTPResponse());
        }
    }
    // The foreign address must be refused before a connection is made, so that no authorized
    // request reaches another server.
    EXPECT_EQ(elsewhere.accepts(), 0u);
}

// The factory's client is built on the account's own drive, tokens, transport and clock, so what
// it changes shows up in the account's drive.
TEST(CloudMoveDeleteTest, TheFactorysClientForwardsCopiesMovesAndDeletes) {
    MutationAccount account(CloudProviderKind::box);
    const std::shared_ptr<CloudProviderAPI> api = CloudProviderAPIFactory::make(
        CloudProviderKind::box, "account", account.drive.settings(), account.tokens, account.http, account.clock);
    const std::string id = account.drive.add({.name = "a", .parent = "0", .bytes = "abc"});
    // The reference holds just the id; that is enough for a copy and, further down, for an
    // untagged delete.
    const CloudProviderItem copy = api->copyItem(changedItem(id), "/", "c", CloudConflictPolicy::fail, {});
    EXPECT_EQ(api->moveItem(changedItem(copy.id, "/", "c"), std::nullopt, "d", {}).name, "d");
    api->deleteItem(changedItem(id), {});
    // The copy was renamed to "d" and the original deleted. One item named "d" proves that the
    // three calls each reached their own item.
    ASSERT_EQ(account.drive.items().size(), 1u);
    EXPECT_EQ(account.drive.items()[0].name, "d");
}

}  // namespace
}  // namespace tessarine
