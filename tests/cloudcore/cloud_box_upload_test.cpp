/*
 * Runs Box uploads against a fake drive and checks the requests they leave behind. The tests build
 * a MutationAccount and a BoxLocalFile, call uploadFile and then compare the recorded requests,
 * waits and progress. A file below 20 MiB goes out as one multipart request; from 20 MiB on, the
 * client opens a session, sends parts by PUT and commits by POST. Scripted answers have to be in
 * place before uploadFile runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "tests/cloudcore/cloud_mutation_account.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using testing::MutationAccount;
using testing::mutationFailure;

constexpr uint64_t kBoxTwentyMiB = 20971520;

// A local file of `size` varied bytes and the progress reports of its upload.
struct BoxLocalFile {
    // folder is declared before path and so already exists when it names the file here; swapping
    // the two members would use it too early.
    explicit BoxLocalFile(uint64_t size) : path(folder.file("local")) {
        bytes.resize(size);
        // The i / 509 term breaks the 256-byte cycle of i * 13: bytes 0 and 256 are both 0, but
        // byte 512 is (6656 + 1) & 0xff = 1. The three parts of a 20 MiB file start with 0, 96 and
        // 193, so a part read from the wrong offset shows up.
        for (uint64_t i = 0; i < size; ++i) bytes[i] = char((i * 13 + i / 509) & 0xff);
        // The temporary stream closes at the end of this statement, so the content is complete
        // before an upload or dd reads it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The callback keeps a pointer to this object, which has to outlive the upload. The lock lets
    // reports arrive from several threads; the tests read them without it, once uploadFile has
    // returned.
    CloudProgress progress() {
        return [this](int64_t done, int64_t total) {
            const std::lock_guard guard(lock);
            reports.emplace_back(done, total);
        };
    }
    // OpenSSL's base64 SHA-1 of `count` bytes from `offset`, as Box wants it in "Digest".
    std::string opensslDigest(uint64_t offset, uint64_t count) const {
        // skip_bytes and count_bytes make dd take both numbers as bytes, not as blocks of 1M. tr
        // drops the newline that base64 adds, which would spoil the comparison with a header.
        return testing::run("dd if='" + path +
                            "' bs=1M iflag=skip_bytes,count_bytes status=none skip=" + std::to_string(offset) +
                            " count=" + std::to_string(count) + " | openssl dgst -sha1 -binary | base64 | tr -d '\\n'");
    }

    testing::TemporaryFolder folder;
    std::string path;
    std::string bytes;
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
};

// Selects by method below the session's own path: PUT gives the parts, POST the commits. The POST
// that opens a session has another path and isn't counted as a commit.
std::vector<FakeHTTPRequest> boxSessionRequests(const MutationAccount& account, const std::string& method) {
    std::vector<FakeHTTPRequest> found;
    for (const FakeHTTPRequest& request : account.drive.requests()) {
        if (request.method == method && request.path.starts_with("/box-upload/")) found.push_back(request);
    }
    return found;
}

TEST(CloudBoxUploadTest, MultipartBelowTwentyMiBAndPartsFromThereOn) {
    // 2024-05-01T09:30:00Z
    const CloudDate date = 1714555800 - kCloudReferenceDateOffset;
    // 20971519 and 20971520 lie on either side of the switch. Each gets a fresh account, so the
    // counts below belong to one upload.
    for (const uint64_t size : {kBoxTwentyMiB - 1, kBoxTwentyMiB}) {
        SCOPED_TRACE(size);
        MutationAccount account(CloudProviderKind::box);
        BoxLocalFile local(size);
        const CloudProviderItem item = account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail,
                                                                 "c", date, local.progress(), {});
        EXPECT_EQ(item.size, size);
        ASSERT_EQ(account.drive.items().size(), 1u);
        EXPECT_EQ(account.drive.items()[0].bytes, local.bytes);
        EXPECT_EQ(account.drive.items()[0].parent, "0");
        EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>(size, size)));
        const auto multipart = account.sent("POST", "/api/2.0/files/content");
        if (size < kBoxTwentyMiB) {
            ASSERT_EQ(multipart.size(), 1u);
            EXPECT_EQ(multipart[0].header("Authorization"), "Bearer OLD");
            EXPECT_TRUE(multipart[0].header("Content-Type")->starts_with("multipart/form-data; boundary=tvm-"));
            ASSERT_EQ(multipart[0].parts.size(), 2u);
            EXPECT_EQ(
                nlohmann::json::parse(multipart[0].parts[0].content),
                (nlohmann::json{
                    {"name", "a.bin"}, {"parent", {{"id", "0"}}}, {"content_modified_at", "2024-05-01T09:30:00Z"}}));
            EXPECT_EQ(multipart[0].parts[1].filename, "file");
            EXPECT_TRUE(boxSessionRequests(account, "PUT").empty());
            continue;
        }
        EXPECT_TRUE(multipart.empty());
        const auto sessions = account.sent("POST", "/api/2.0/files/upload_sessions");
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(sessions[0].body),
                  (nlohmann::json{{"folder_id", "0"}, {"file_size", size}, {"file_name", "a.bin"}}));
        const auto parts = boxSessionRequests(account, "PUT");
        const uint64_t mib = 1048576;
        // Parts of 8 MiB leave 4 MiB for the last one. Comparing by index also requires the parts
        // to arrive in order of offset.
        const struct { uint64_t offset, count; } expected[] = {{0, 8 * mib}, {8 * mib, 8 * mib}, {16 * mib, 4 * mib}};
        ASSERT_EQ(parts.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(parts[i].body.size(), expected[i].count);
            // The end of the range is inclusive, hence the - 1: the first part reads "bytes
            // 0-8388607/20971520".
            EXPECT_EQ(parts[i].header("Content-Range"), "bytes " + std::to_string(expected[i].offset) + "-" +
                                                            std::to_string(expected[i].offset + expected[i].count - 1) +
                                                            "/" + std::to_string(size));
            EXPECT_EQ(parts[i].header("Digest"), "sha=" + local.opensslDigest(expected[i].offset, expected[i].count));
            EXPECT_EQ(parts[i].header("Authorization"), "Bearer OLD");
        }
        const auto commits = boxSessionRequests(account, "POST");
        ASSERT_EQ(commits.size(), 1u);
        // This digest covers the whole file, while the one on each PUT covers that part alone.
        EXPECT_EQ(commits[0].header("Digest"), "sha=" + local.opensslDigest(0, size));
        EXPECT_EQ(nlohmann::json::parse(commits[0].body).at("attributes"),
                  (nlohmann::json{{"content_modified_at", "2024-05-01T09:30:00Z"}}));
    }
}

// A 202 makes the client wait and send the commit again. Four of them before the 201 give five
// commits and four waits.
TEST(CloudBoxUploadTest, CommitWaitsFollowRetryAfter) {
    const uint64_t size = kBoxTwentyMiB;
    MutationAccount account(CloudProviderKind::box);
    const std::string done =
        nlohmann::json{{"entries", {{{"type", "file"}, {"id", "9"}, {"name", "a.bin"}, {"size", size}}}}}.dump();
    account.drive.server().script(
        "POST", "/box-upload/1/commit",
        {FakeHTTPAnswer{202, {{"Retry-After", "abc"}}}, FakeHTTPAnswer{202, {{"Retry-After", "0"}}},
         FakeHTTPAnswer{202, {{"Retry-After", "120"}}}, FakeHTTPAnswer{202}, FakeHTTPAnswer{201, {}, done}});
    BoxLocalFile local(size);
    EXPECT_EQ(
        account.client
            .uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt, local.progress(), {})
            .id,
        "9");
    // An unreadable or absent Retry-After gives 1 second, 0 is raised to 0.1 and 120 is cut to 30.
    EXPECT_EQ(account.clock.waits(), (std::vector<double>{1, 0.1, 30, 1}));
    // Without a date the commit carries no attributes.
    const auto commits = boxSessionRequests(account, "POST");
    ASSERT_EQ(commits.size(), 5u);
    EXPECT_FALSE(nlohmann::json::parse(commits[0].body).contains("attributes"));

    MutationAccount patient(CloudProviderKind::box);
    // The last scripted answer repeats, so this single 202 meets each commit.
    patient.drive.server().script("POST", "/box-upload/1/commit", {FakeHTTPAnswer{202, {{"Retry-After", "2"}}}});
    EXPECT_EQ(mutationFailure([&] {
                  patient.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt,
                                            local.progress(), {});
              }),
              CloudAccessError::operationFailed("Box did not commit the upload in time."));
    // Sixty commits, each followed by a wait, the last one included, add up to 120 seconds on the
    // clock before the upload gives up.
    EXPECT_EQ(boxSessionRequests(patient, "POST").size(), 60u);
    EXPECT_EQ(patient.clock.waits(), std::vector<double>(60, 2));
}

TEST(CloudBoxUploadTest, NamesakesAndTheReplacePolicy) {
    BoxLocalFile local(1000);
    // requests counts all that the drive received: 0 means refused up front, 1 leaves room for the
    // folder listing alone. An empty failure means that uploadFile must succeed.
    const struct {
        const char* label;
        std::optional<testing::FakeDriveItem> existing;
        bool upperCase;
        CloudConflictPolicy policy;
        std::optional<CloudAccessError> failure;
        size_t requests;
    } rows[] = {
        {"replace is refused before any request", std::nullopt, false, CloudConflictPolicy::replace,
         CloudAccessError::operationFailed("Replacing Box files is not supported by this creation path."), 0},
        {"same size, another SHA-1",
         testing::FakeDriveItem{.name = "a.bin", .parent = "0", .bytes = std::string(1000, 'x')}, false,
         CloudConflictPolicy::fail, CloudAccessError::filenameCollision(), 1},
        {"folder", testing::FakeDriveItem{.name = "a.bin", .parent = "0", .isFolder = true}, false,
         CloudConflictPolicy::fail, CloudAccessError::filenameCollision(), 1},
        {"same content but for case", testing::FakeDriveItem{.name = "a.bin", .parent = "0", .bytes = local.bytes},
         true, CloudConflictPolicy::fail, std::nullopt, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::box);
        if (row.existing) {
            const std::string id = account.drive.add(*row.existing);
            if (row.upperCase) {
                nlohmann::json described = account.drive.describe(*account.drive.item(id));
                std::string sha1 = described["sha1"];
                // Upper-case hex digits name the same SHA-1, so the comparison has to ignore case.
                // The cast matters because toupper is undefined for negative values.
                for (char& c : sha1) c = char(std::toupper(static_cast<unsigned char>(c)));
                described["sha1"] = sha1;
                account.drive.server().script(
                    "GET", "/2.0/folders/0/items",
                    {FakeHTTPAnswer{200, {}, nlohmann::json{{"entries", {described}}}.dump()}});
            }
        }
        // The rows share local, so a report left by an earlier row must not satisfy the check
        // below.
        local.reports.clear();
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", row.policy, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  row.failure);
        EXPECT_EQ(account.drive.requests().size(), row.requests);
        if (!row.failure) {
            // No content was sent in this case, yet progress still has to end at the full size.
            EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>(1000, 1000)));
        }
    }
}

// The addresses for parts and commit come from the session answer. In each row just one of them is
// foreign, so checking only one would fail a row.
TEST(CloudBoxUploadTest, SessionEndpointsElsewhereGetNothing) {
    testing::FakeHTTPServer elsewhere;
    const struct {
        const char* label;
        bool partElsewhere;
    } rows[] = {{"upload_part on another server", true}, {"commit on another server", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::box);
        const std::string here = account.drive.server().url("/box-upload/1");
        const nlohmann::json session = {
            {"part_size", testing::kFakeBoxPartSize},
            {"session_endpoints",
             {{"upload_part", row.partElsewhere ? elsewhere.url("/part") : here},
              {"commit", row.partElsewhere ? here + "/commit" : elsewhere.url("/commit")}}}};
        account.drive.server().script("POST", "/api/2.0/files/upload_sessions",
                                      {FakeHTTPAnswer{201, {}, session.dump()}});
        // A smaller file would take the multipart route and never ask for a session.
        BoxLocalFile local(kBoxTwentyMiB);
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  CloudAccessError::invalidHTTPResponse());
        // Even when only the commit address is foreign, no part may go out first.
        EXPECT_TRUE(boxSessionRequests(account, "PUT").empty());
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(elsewhere.accepts(), 0u);
}

}  // namespace
}  // namespace tessarine
