/*
 * Runs whole uploads through the mutation client against a fake drive and checks the requests
 * sent, the item returned and the progress reported. A Google upload opens a session with a POST
 * and then sends the bytes with a PUT to the address it was given; a Yandex upload asks for a
 * link, sends the bytes there and reads the resource afterwards. Tests script single server
 * answers before the call to force refusals. Throughout, progress may reach the total only once
 * the upload is known to have succeeded, so a failed call must stay below it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/errors/platform_error.h"
#include "cloudcore/providers/cloud_file_digests.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "tests/cloudcore/cloud_mutation_account.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeDriveItem;
using testing::FakeHTTPAnswer;
using testing::MutationAccount;
using testing::mutationFailure;

using UploadReports = std::vector<std::pair<int64_t, int64_t>>;

// A local file to upload and the progress reports of one upload.
struct UploadFixture {
    // The path can be taken from folder because folder is declared first. The temporary stream
    // closes at the end of its statement, so the bytes are on disk before an upload reads them.
    explicit UploadFixture(const std::string& bytes = std::string(1000, 'u')) : path(folder.file("local")) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The callback keeps a pointer to this fixture, so the fixture must outlive the upload it is
    // passed to. The lock keeps the list intact if reports arrive from more than one thread.
    CloudProgress progress() {
        return [this](int64_t done, int64_t total) {
            const std::lock_guard guard(lock);
            reports.emplace_back(done, total);
        };
    }

    testing::TemporaryFolder folder;
    std::string path;
    std::mutex lock;
    UploadReports reports;
};

// Equal neighbours are allowed, so 0, 0, 1000 passes and 0, 500, 400 does not. Lists with fewer
// than two reports pass as well, which is why callers check the ends of the list separately.
bool neverGoesDown(const UploadReports& reports) {
    for (size_t i = 1; i < reports.size(); ++i) {
        if (reports[i].first < reports[i - 1].first) return false;
    }
    return true;
}

TEST(CloudGoogleUploadTest, UploadsThroughASessionWithTheCreationTag) {
    MutationAccount account(CloudProviderKind::googleDrive);
    UploadFixture local;
    // The creation tag "creation-9" is what makes the upload repeatable: it is stored with the
    // item as a hash and looked up again by the second call below.
    const CloudProviderItem item = account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail,
                                                             "creation-9", std::nullopt, local.progress(), {});
    EXPECT_EQ(item.name, "a.bin");
    EXPECT_EQ(item.size, 1000u);
    // The checksum comes from the answer, so comparing it with the local digest shows that the
    // bytes arrived unchanged.
    EXPECT_EQ(item.checksum, cloudMD5Hex(local.path));
    ASSERT_EQ(account.drive.items().size(), 1u);
    EXPECT_EQ(account.drive.items()[0].bytes, std::string(1000, 'u'));

    const auto sessions = account.sent("POST", "/upload/drive/v3/files");
    // ASSERT stops the test here, since the lines below index the first request.
    ASSERT_EQ(sessions.size(), 1u);
    // Without a date: exactly the three members.
    EXPECT_EQ(
        nlohmann::json::parse(sessions[0].body),
        (nlohmann::json{
            {"name", "a.bin"}, {"parents", {"root"}}, {"appProperties", {{"tvmCreateID", sha256Hex("creation-9")}}}}));
    // The fields are compared in order, so a reordered query fails too.
    EXPECT_EQ(sessions[0].query, (testing::FakeHTTPFields{{"uploadType", "resumable"},
                                                          {"fields", StandardCloudMutationClient::kGoogleItemFields}}));
    EXPECT_EQ(sessions[0].header("Authorization"), "Bearer OLD");
    // The session request has a JSON body of its own, so the size and type of the file travel in
    // the X-Upload headers. The PUT below repeats them as its ordinary content headers.
    EXPECT_EQ(sessions[0].header("X-Upload-Content-Length"), "1000");
    EXPECT_EQ(sessions[0].header("X-Upload-Content-Type"), "application/octet-stream");
    EXPECT_EQ(sessions[0].header("Content-Type"), "application/json; charset=UTF-8");
    const auto puts = account.sent("PUT", "/upload/session/1");
    ASSERT_EQ(puts.size(), 1u);
    // The session address authorises itself.
    EXPECT_EQ(puts[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(puts[0].header("Content-Length"), "1000");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");

    // Progress: the total first, at most one byte short before the answer, all after, never down.
    ASSERT_GE(local.reports.size(), 2u);
    EXPECT_EQ(local.reports.front(), (std::pair<int64_t, int64_t>{0, 1000}));
    EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>{1000, 1000}));
    // The last report is left out of this loop. For 1000 bytes the others may reach 999 at most,
    // so a reader of the progress cannot mistake sent bytes for a finished upload.
    for (size_t i = 0; i + 1 < local.reports.size(); ++i) EXPECT_LE(local.reports[i].first, 999);
    EXPECT_TRUE(neverGoesDown(local.reports));

    // The same creation again: found by its tag, nothing sent.
    UploadFixture again;
    // The result must equal the first item in full, so a caller that repeats a call after losing
    // the answer gets the same file back.
    EXPECT_EQ(account.client.uploadFile(again.path, "/", "a.bin", CloudConflictPolicy::fail, "creation-9", std::nullopt,
                                        again.progress(), {}),
              item);
    EXPECT_EQ(account.sent("POST", "/upload/drive/v3/files").size(), 1u);
    // With nothing to send, progress goes straight from the announced total to done.
    EXPECT_EQ(again.reports, (UploadReports{{0, 1000}, {1000, 1000}}));
}

TEST(CloudGoogleUploadTest, TaggedItemsAndNamesakes) {
    const std::string tag = sha256Hex("c");
    // An item that carries the tag counts as the earlier result only if name, size and kind all
    // fit; otherwise it is a collision, even under replace. An item with the same name but no tag
    // is a collision under fail, while replace gets an error of its own.
    const struct {
        const char* label;
        FakeDriveItem existing;
        CloudConflictPolicy policy;
        CloudAccessError failure;
    } rows[] = {
        {"tagged, another size, replace",
         {.name = "a.bin", .parent = "root", .bytes = "short", .appProperties = {{"tvmCreateID", tag}}},
         CloudConflictPolicy::replace,
         CloudAccessError::filenameCollision()},
        {"tagged, another name",
         {.name = "b.bin", .parent = "root", .bytes = std::string(1000, 'u'), .appProperties = {{"tvmCreateID", tag}}},
         CloudConflictPolicy::replace,
         CloudAccessError::filenameCollision()},
        {"tagged folder",
         {.name = "a.bin", .parent = "root", .isFolder = true, .appProperties = {{"tvmCreateID", tag}}},
         CloudConflictPolicy::fail,
         CloudAccessError::filenameCollision()},
        {"namesake, replace",
         {.name = "a.bin", .parent = "root", .bytes = "x"},
         CloudConflictPolicy::replace,
         CloudAccessError::operationFailed(
             "Replacing an existing Google Drive item is not supported by this upload path.")},
        {"namesake, fail",
         {.name = "a.bin", .parent = "root", .bytes = "x"},
         CloudConflictPolicy::fail,
         CloudAccessError::filenameCollision()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::googleDrive);
        // The item is added before the call, so the client must find it while looking for tags and
        // names, before it opens a session.
        account.drive.add(row.existing);
        UploadFixture local;
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", row.policy, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  row.failure);
        // The refusal has to come before the session request, so that no upload is left half open
        // at the provider.
        EXPECT_TRUE(account.sent("POST", "/upload/drive/v3/files").empty());
        // A failed call leaves the total set and nothing completed.
        EXPECT_EQ(local.reports, (UploadReports{{0, 1000}}));
    }
}

TEST(CloudGoogleUploadTest, SessionAnswersAndDates) {
    {
        // A 201 is refused although it carries a usable Location: the session request must be
        // answered with 200, and the error keeps the status received.
        MutationAccount account(CloudProviderKind::googleDrive);
        account.drive.server().script("POST", "/upload/drive/v3/files",
                                      {FakeHTTPAnswer{201, {{"Location", account.drive.server().url("/x")}}, ""}});
        UploadFixture local;
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  CloudAccessError::httpStatus(201));
    }
    // A 200 alone is not enough either. Without a Location, or with one that does not parse as an
    // address, there is nowhere to send the bytes.
    for (const testing::FakeHTTPFields& headers :
         {testing::FakeHTTPFields{}, testing::FakeHTTPFields{{"Location", "not a url"}}}) {
        MutationAccount account(CloudProviderKind::googleDrive);
        account.drive.server().script("POST", "/upload/drive/v3/files", {FakeHTTPAnswer{200, headers, ""}});
        UploadFixture local;
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  CloudAccessError::invalidHTTPResponse());
    }
    {
        // An answer for fewer bytes than the file holds is no success.
        MutationAccount account(CloudProviderKind::googleDrive);
        // The session opens normally and only the final answer is replaced. Its size is a string,
        // as Google Drive writes it, and is one byte short of the 1000 sent.
        account.drive.server().script("PUT", "/upload/session/1",
                                      {FakeHTTPAnswer{200, {}, R"({"id":"x","name":"a.bin","size":"999"})"}});
        UploadFixture local;
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  CloudAccessError::invalidHTTPResponse());
        // The bytes did go out, yet the last report must not claim completion.
        EXPECT_LT(local.reports.back().first, 1000);
    }
    MutationAccount account(CloudProviderKind::googleDrive);
    // The new folder's ID is used as the parent, which shows that a parent other than the root is
    // passed on as given.
    const std::string parent = account.drive.add({.name = "P", .parent = "root", .isFolder = true});
    UploadFixture local;
    // 2024-05-01T09:30:00.25Z
    const CloudDate date = 1714555800.25 - kCloudReferenceDateOffset;
    account.client.uploadFile(local.path, parent, "dated", CloudConflictPolicy::fail, "", date, local.progress(), {});
    const auto sessions = account.sent("POST", "/upload/drive/v3/files");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sessions[0].body),
              (nlohmann::json{{"name", "dated"},
                              {"parents", {parent}},
                              {"appProperties", {{"tvmCreateID", sha256Hex("")}}},
                              {"modifiedTime", "2024-05-01T09:30:00Z"}}));
}

// Zero bytes still take the full path, a session and then a PUT with an empty body. The rule of
// staying one byte short has no room here, so the first report and the last are both 0 of 0.
TEST(CloudGoogleUploadTest, AnEmptyFileAnnouncesNoBytes) {
    MutationAccount account(CloudProviderKind::googleDrive);
    UploadFixture local("");
    const CloudProviderItem item = account.client.uploadFile(local.path, "/", "empty", CloudConflictPolicy::fail, "c",
                                                             std::nullopt, local.progress(), {});
    EXPECT_EQ(item.size, 0u);
    const auto sessions = account.sent("POST", "/upload/drive/v3/files");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].header("X-Upload-Content-Length"), "0");
    const auto puts = account.sent("PUT", "/upload/session/1");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Length"), "0");
    EXPECT_EQ(puts[0].body, "");
    EXPECT_EQ(local.reports, (UploadReports{{0, 0}, {0, 0}}));
}

// The real transport, with the local file changed just before each upload.
class FileChangingTransport final : public CloudHTTPExecuting {
public:
    // The using declarations below keep the other overloads of the base class visible; the
    // overrides of the same name would hide them.
    FileChangingTransport(std::shared_ptr<CloudHTTPExecuting> inner, std::string appended)
        : inner_(std::move(inner)), appended_(std::move(appended)) {}
    using CloudHTTPExecuting::data;
    using CloudHTTPExecuting::upload;
    // Both data calls are forwarded unchanged, so lookups and session requests behave as with the
    // real transport.
    CloudHTTPResult data(const CloudHTTPRequest& request, std::stop_token stop) override {
        return inner_->data(request, std::move(stop));
    }
    CloudHTTPResult data(const CloudHTTPRequest& request, bool retry, std::stop_token stop) override {
        return inner_->data(request, retry, std::move(stop));
    }
    CloudHTTPResult upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                           const CloudProgress& progress, std::stop_token stop) override {
        // The append happens after the client has measured the file and before the inner transport
        // opens it. The temporary stream is closed by the end of the statement, so the added bytes
        // are already visible to the read that follows.
        std::ofstream(file, std::ios::binary | std::ios::app) << appended_;
        return inner_->upload(request, file, progress, std::move(stop));
    }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<CloudHTTPExecuting> inner_;
    std::string appended_;
};

TEST(CloudUploadFlowTest, AFileThatGrewUnderTheUploadIsNoSuccess) {
    for (const CloudProviderKind provider : {CloudProviderKind::googleDrive, CloudProviderKind::yandexDisk}) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        MutationAccount account(provider);
        // Four bytes are added, so 1000 bytes were announced while the file now holds 1004.
        const auto changing = std::make_shared<FileChangingTransport>(account.http, "more");
        // The requester and the client below share the changing transport, so the upload passes
        // through it whichever of the two sends it. Settings and tokens still come from the
        // account, which must live as long as this client.
        auto authorized =
            std::make_shared<CloudAuthorizedRequester>(provider, account.drive.settings(), changing, account.tokens);
        const StandardCloudMutationClient client(provider, authorized, changing);
        UploadFixture local;
        // Both providers must end with the same error, so the caller need not know which step
        // noticed the change.
        EXPECT_EQ(mutationFailure([&] {
                      client.uploadFile(local.path, "/", "grows", CloudConflictPolicy::fail, "c", std::nullopt,
                                        local.progress(), {});
                  }),
                  CloudAccessError::invalidHTTPResponse());
        // The total was announced before the failure, so the list cannot be empty. ASSERT protects
        // the call to back() below.
        ASSERT_FALSE(local.reports.empty());
        EXPECT_LT(local.reports.back().first, 1000);
    }
}

// The client measures the file first, reports the total and only then refuses the provider. This
// order is visible in the single report of 0 out of 1000.
TEST(CloudUploadFlowTest, AClientBuiltForDropboxProbesTheFileAndSendsNothing) {
    MutationAccount account(CloudProviderKind::dropbox);
    UploadFixture local;
    EXPECT_EQ(mutationFailure([&] {
                  account.client.uploadFile(local.path, "/", "a", CloudConflictPolicy::fail, "c", std::nullopt,
                                            local.progress(), {});
              }),
              CloudAccessError::invalidHTTPResponse());
    EXPECT_EQ(local.reports, (UploadReports{{0, 1000}}));
    // A missing file: the file system's error, before any progress.
    UploadFixture missing;
    // mutationFailure is not used here because a missing file raises a PlatformError and not a
    // CloudAccessError. ADD_FAILURE catches the case where the call returns normally.
    try {
        account.client.uploadFile(local.folder.file("missing"), "/", "a", CloudConflictPolicy::fail, "c", std::nullopt,
                                  missing.progress(), {});
        ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), ENOENT);
    }
    // The total cannot be known without the file, so not even the first report is made.
    EXPECT_TRUE(missing.reports.empty());
    // A folder is no file to upload, whatever the provider.
    EXPECT_EQ(mutationFailure([&] {
                  account.client.uploadFile(local.folder.path(), "/", "a", CloudConflictPolicy::fail, "c", std::nullopt,
                                            missing.progress(), {});
              }),
              CloudAccessError::invalidHTTPResponse());
    // This covers all three calls above: a wrong provider, a missing file and a folder are refused
    // before any request.
    EXPECT_TRUE(account.drive.requests().empty());
}

// Yandex Disk items are addressed by path, so the ID is the full path and the creation tag plays
// no part in the requests.
TEST(CloudYandexUploadTest, UploadsThroughTheLinkAndReadsTheResource) {
    MutationAccount account(CloudProviderKind::yandexDisk);
    UploadFixture local;
    const CloudProviderItem item = account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail,
                                                             "ignored", std::nullopt, local.progress(), {});
    EXPECT_EQ(item.id, "disk:/a.bin");
    EXPECT_EQ(item.size, 1000u);
    EXPECT_EQ(item.checksum, cloudMD5Hex(local.path));
    const auto links = account.sent("GET", "/v1/disk/resources/upload");
    ASSERT_EQ(links.size(), 1u);
    // The fail policy is passed on as overwrite=false, so the server is told not to replace an
    // item either, even if one appears after the client has looked.
    EXPECT_EQ(links[0].query, (testing::FakeHTTPFields{{"path", "disk:/a.bin"}, {"overwrite", "false"}}));
    EXPECT_EQ(links[0].header("Authorization"), "OAuth OLD");
    const auto puts = account.sent("PUT", "/yandex-upload/1");
    ASSERT_EQ(puts.size(), 1u);
    // The link carries its own permission, so the account's token must not be sent to it.
    EXPECT_EQ(puts[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(puts[0].body, std::string(1000, 'u'));
    // The first read looks for an item already at the path, and the second fetches the stored one,
    // since the returned item is built from it.
    EXPECT_EQ(account.sent("GET", "/v1/disk/resources").size(), 2u);
    EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>{1000, 1000}));
    for (size_t i = 0; i + 1 < local.reports.size(); ++i) EXPECT_LE(local.reports[i].first, 999);
    EXPECT_TRUE(neverGoesDown(local.reports));
}

TEST(CloudYandexUploadTest, TheSameContentIsNotSentAgain) {
    // An existing file with the same size and digest counts as already uploaded, whatever the case
    // of the digest. Different content is a collision under fail and is sent under replace. A null
    // overwrite means that no link may be requested at all.
    const struct {
        const char* label;
        bool upperCase;
        std::string bytes;
        CloudConflictPolicy policy;
        std::optional<CloudAccessError> failure;
        size_t puts;
        const char* overwrite;
    } rows[] = {
        {"same digest but for case", true, std::string(1000, 'u'), CloudConflictPolicy::fail, {}, 0, nullptr},
        {"same digest", false, std::string(1000, 'u'), CloudConflictPolicy::fail, {}, 0, nullptr},
        {"other bytes, fail", false, std::string(1000, 'v'), CloudConflictPolicy::fail,
         CloudAccessError::filenameCollision(), 0, nullptr},
        {"other size, fail", false, "short", CloudConflictPolicy::fail, CloudAccessError::filenameCollision(), 0,
         nullptr},
        {"other bytes, replace", false, std::string(1000, 'v'), CloudConflictPolicy::replace, {}, 1, "true"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::yandexDisk);
        account.drive.add({.name = "a.bin", .parent = "disk:/", .bytes = row.bytes});
        if (row.upperCase) {
            // The provider writes its digest in capitals.
            nlohmann::json described = account.drive.describe(*account.drive.item("disk:/a.bin"));
            std::string md5 = described["md5"];
            // toupper is undefined for negative values, and char may be signed, hence the cast
            // before the call and the one back after it.
            for (char& c : md5) c = char(std::toupper(static_cast<unsigned char>(c)));
            described["md5"] = md5;
            account.drive.server().script("GET", "/v1/disk/resources", {FakeHTTPAnswer{200, {}, described.dump()}});
        }
        UploadFixture local;
        const auto failure = mutationFailure([&] {
            account.client.uploadFile(local.path, "/", "a.bin", row.policy, "c", std::nullopt, local.progress(), {});
        });
        // An empty optional stands for success, so this line checks the rows that fail and those
        // that pass alike.
        EXPECT_EQ(failure, row.failure);
        size_t puts = 0;
        // The comparison adds 1 or 0, so this counts the PUT requests to every path, not just to
        // the upload address.
        for (const auto& request : account.drive.requests()) puts += request.method == "PUT";
        EXPECT_EQ(puts, row.puts);
        const auto links = account.sent("GET", "/v1/disk/resources/upload");
        EXPECT_EQ(links.size(), row.overwrite ? 1u : 0u);
        // The size check above does not stop the test, so the list is tested again before it is
        // indexed.
        if (row.overwrite && !links.empty()) {
            // Index 1 is the overwrite field, which follows the path in the query.
            EXPECT_EQ(links[0].query.at(1).second, row.overwrite);
        }
        if (!row.failure) {
            // Skipped uploads finish at the full total too, so a caller sees the same ending
            // whether or not bytes were sent.
            EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>{1000, 1000}));
        }
    }
}

TEST(CloudYandexUploadTest, TheLinkSaysTheMethod) {
    // The method in the link is optional: when it is missing or not a string the client uses PUT,
    // and "POST" is taken as given. The href is filled in later, because the server's address is
    // known only once the account exists.
    const struct {
        nlohmann::json link;
        std::string method;
    } rows[] = {
        {{{"href", ""}}, "PUT"},
        {{{"href", ""}, {"method", 5}}, "PUT"},
        {{{"href", ""}, {"method", "POST"}}, "POST"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link.dump());
        MutationAccount account(CloudProviderKind::yandexDisk);
        nlohmann::json link = row.link;
        link["href"] = account.drive.server().url("/target");
        account.drive.server().script("GET", "/v1/disk/resources/upload", {FakeHTTPAnswer{200, {}, link.dump()}});
        // The target is scripted for the expected method alone, and 202 is accepted like 201.
        account.drive.server().script(row.method, "/target", {FakeHTTPAnswer{202}});
        // Two answers for two reads: 404 says the path is free before the upload, and the second
        // describes the stored file with the 1000 bytes that were sent. The returned ID comes from
        // that second answer.
        account.drive.server().script(
            "GET", "/v1/disk/resources",
            {FakeHTTPAnswer{404}, FakeHTTPAnswer{200, {}, R"({"path":"disk:/a","type":"file","size":1000})"}});
        UploadFixture local;
        EXPECT_EQ(
            account.client
                .uploadFile(local.path, "/", "a", CloudConflictPolicy::fail, "c", std::nullopt, local.progress(), {})
                .id,
            "disk:/a");
        EXPECT_EQ(account.sent(row.method, "/target").size(), 1u);
    }
    // These links have no href, an href that is a number, one that is no address, and a body that
    // is not an object. Each must be refused before any content is sent.
    for (const std::string body : {R"({"method":"PUT"})", R"({"href":5})", R"({"href":"no url"})", "[]"}) {
        SCOPED_TRACE(body);
        MutationAccount account(CloudProviderKind::yandexDisk);
        account.drive.server().script("GET", "/v1/disk/resources/upload", {FakeHTTPAnswer{200, {}, body}});
        UploadFixture local;
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  CloudAccessError::invalidHTTPResponse());
    }
    // The content must be answered 201 or 202, and then be there.
    for (const int status : {200, 409}) {
        MutationAccount account(CloudProviderKind::yandexDisk);
        account.drive.server().script("PUT", "/yandex-upload/1", {FakeHTTPAnswer{status}});
        UploadFixture local;
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  status == 200 ? CloudAccessError::httpStatus(200) : CloudAccessError::filenameCollision());
    }
    MutationAccount account(CloudProviderKind::yandexDisk);
    // The scripted 201 replaces the fake drive's own handling, so nothing is stored. The read that
    // follows finds no file, and the upload must fail despite the good status.
    account.drive.server().script("PUT", "/yandex-upload/1", {FakeHTTPAnswer{201}});
    UploadFixture local;
    EXPECT_EQ(mutationFailure([&] {
                  account.client.uploadFile(local.path, "/", "a", CloudConflictPolicy::fail, "c", std::nullopt,
                                            local.progress(), {});
              }),
              CloudAccessError::invalidHTTPResponse());
    // An accepted PUT alone does not complete the progress; that waits for the stored resource to
    // be read.
    EXPECT_EQ(local.reports.back().first < 1000, true);
}

}  // namespace
}  // namespace tessarine
