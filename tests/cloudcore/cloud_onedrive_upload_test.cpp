/*
 * Uploads local files through the OneDrive client of a MutationAccount, then inspects the requests
 * the fake drive recorded, the items it stored and the progress the client reported.
 * OneDriveLocalFile writes the bytes to disk and collects the progress, while
 * oneDriveChunkRequests picks the session's chunks out of the recorded traffic. The cases run from
 * the choice between one PUT and an upload session, through bad chunk answers and awkward names,
 * to items already present and modification dates. Loops make a fresh account per size or row,
 * because the checks count requests and items from zero.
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

// Serves as two limits in these tests: the largest size still sent as one PUT, and the length of a
// full session chunk. A file of 10485761 bytes is therefore the smallest that needs a session.
constexpr uint64_t kOneDriveTenMiB = 10485760;

// A local file of `size` varied bytes and the progress reports of its upload.
struct OneDriveLocalFile {
    explicit OneDriveLocalFile(uint64_t size) : path(folder.file("local")) {
        std::string bytes(size, '\0');
        // Seven times the offset alone would repeat after 256 bytes. Adding i / 251 shifts the
        // pattern, so misplaced or repeated chunks change the digest. Byte 1 is 7, and byte 251 is
        // (1757 + 1) & 0xff = 222.
        for (uint64_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
        // The stream is a temporary that dies at the end of this statement, so the bytes are
        // flushed and the file is closed before an upload opens it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The callback keeps a pointer to this object, so the object must outlive the upload that gets
    // it. The lock lets reports arrive from more than one thread; the tests read them unlocked,
    // after uploadFile has returned.
    CloudProgress progress() {
        return [this](int64_t done, int64_t total) {
            const std::lock_guard guard(lock);
            reports.emplace_back(done, total);
        };
    }
    // sha1sum's digest of the file.
    std::string sha1sum() const { return testing::run("sha1sum '" + path + "'").substr(0, 40); }

    // Has to be declared before path: members are initialised in declaration order, and the
    // constructor builds path from this folder.
    testing::TemporaryFolder folder;
    std::string path;
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
};

// Chunks go to the session's own address, so the path prefix tells them from look-ups and from the
// request that opens the session. The fake's order of requests is kept, which the range checks
// rely on.
std::vector<FakeHTTPRequest> oneDriveChunkRequests(const MutationAccount& account) {
    std::vector<FakeHTTPRequest> chunks;
    for (const FakeHTTPRequest& request : account.drive.requests()) {
        if (request.path.starts_with("/onedrive-upload/")) chunks.push_back(request);
    }
    return chunks;
}

TEST(CloudOneDriveUploadTest, SimplePutOrSessionChunksBySize) {
    // Exactly 10485760 bytes still go in one PUT. One byte more opens a session whose second chunk
    // is the single byte at offset 10485760. Rows without a session expect no ranges.
    const struct {
        uint64_t size;
        bool session;
        std::vector<std::string> ranges;
    } rows[] = {
        {kOneDriveTenMiB, false, {}},
        {kOneDriveTenMiB + 1, true, {"bytes 0-10485759/10485761", "bytes 10485760-10485760/10485761"}},
        {1000, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        MutationAccount account(CloudProviderKind::oneDrive);
        OneDriveLocalFile local(row.size);
        const CloudProviderItem item = account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail,
                                                                 "c", std::nullopt, local.progress(), {});
        EXPECT_EQ(item.size, row.size);
        // The fake's SHA-1 (OpenSSL) of what it reassembled is sha1sum's of the local file.
        EXPECT_EQ(item.checksum, local.sha1sum());
        ASSERT_EQ(account.drive.items().size(), 1u);
        EXPECT_EQ(account.drive.items()[0].parent, "root");
        const auto simple = account.sent("PUT", "/v1.0/me/drive/items/root:/a.bin:/content");
        const auto sessions = account.sent("POST", "/v1.0/me/drive/items/root:/a.bin:/createUploadSession");
        // The two routes exclude each other: a session row must show no simple PUT, and a simple
        // row must not have opened a session.
        EXPECT_EQ(simple.size(), row.session ? 0u : 1u);
        EXPECT_EQ(sessions.size(), row.session ? 1u : 0u);
        if (!simple.empty()) {
            EXPECT_EQ(simple[0].header("Authorization"), "Bearer OLD");
            EXPECT_EQ(simple[0].header("Content-Type"), "application/octet-stream");
            // The body of a simple PUT is the file itself, so the conflict choice travels in the
            // query. A session carries it in its JSON body instead.
            EXPECT_EQ(simple[0].query, (testing::FakeHTTPFields{{"@microsoft.graph.conflictBehavior", "fail"}}));
        }
        const auto chunks = oneDriveChunkRequests(account);
        // Must hold before the loop, which indexes both lists with one counter. For a simple
        // upload both are empty and the loop does nothing.
        ASSERT_EQ(chunks.size(), row.ranges.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].header("Content-Range"), row.ranges[i]);
            // The address a session hands out is used without the account's token.
            EXPECT_EQ(chunks[i].header("Authorization"), std::nullopt);
        }
        EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>(row.size, row.size)));
    }
}

TEST(CloudOneDriveUploadTest, ChunkAnswersOutOfTurnAreHTTPStatusErrors) {
    const struct {
        const char* label;
        std::vector<FakeHTTPAnswer> answers;
        int status;
    } rows[] = {
        {"middle chunk 200", {FakeHTTPAnswer{200, {}, "{}"}}, 200},
        {"last chunk 202", {FakeHTTPAnswer{202, {}, "{}"}}, 202},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::oneDrive);
        // A row scripts a single answer, which the fake gives again to later requests on the
        // route. That is how the 202 row gets 202 for its first chunk, where it is right, and for
        // its last, where it is not.
        account.drive.server().script("PUT", "/onedrive-upload/1", row.answers);
        OneDriveLocalFile local(kOneDriveTenMiB + 1);
        EXPECT_EQ(mutationFailure([&] {
                      account.client.uploadFile(local.path, "/", "a.bin", CloudConflictPolicy::fail, "c", std::nullopt,
                                                local.progress(), {});
                  }),
                  CloudAccessError::httpStatus(row.status));
        // 200 ends at the first chunk, 202 is fine there and wrong at the second.
        EXPECT_EQ(oneDriveChunkRequests(account).size(), row.status == 200 ? 1u : 2u);
        // A failed upload must not have reported the whole size, not even in the 202 row, where
        // both chunks were sent.
        EXPECT_LT(local.reports.back().first, int64_t(kOneDriveTenMiB + 1));
    }
}

TEST(CloudOneDriveUploadTest, NamesAreEncodedInTheAddressAndRawInTheSessionBody) {
    // Holds characters that would end or split an address if sent raw, plus a space. The colon
    // matters most on this route, which marks the end of the name with a colon of its own.
    const std::string name = "a#b?c%d:e/f g";
    for (const uint64_t size : {uint64_t(10), kOneDriveTenMiB + 1}) {
        SCOPED_TRACE(size);
        MutationAccount account(CloudProviderKind::oneDrive);
        OneDriveLocalFile local(size);
        account.client.uploadFile(local.path, "/", name, CloudConflictPolicy::replace, "c", std::nullopt,
                                  local.progress(), {});
        const std::string encoded = "/v1.0/me/drive/items/root:/a%23b%3Fc%25d%3Ae%2Ff%20g:/";
        std::vector<std::string> targets;
        // Leaves out look-ups and chunks, so what remains is the one request that carries the name
        // in its address: the PUT for 10 bytes, the session's POST for the larger file.
        for (const FakeHTTPRequest& request : account.drive.requests()) {
            if (request.method != "GET" && !request.path.starts_with("/onedrive-upload/"))
                targets.push_back(request.target);
        }
        ASSERT_EQ(targets.size(), 1u);
        if (size == 10) {
            EXPECT_EQ(targets[0], encoded + "content?%40microsoft.graph.conflictBehavior=replace");
        } else {
            EXPECT_EQ(targets[0], encoded + "createUploadSession");
            // The path is matched in decoded form, so the raw name belongs here, whereas target
            // holds the address as it was sent.
            const auto sessions = account.sent("POST", "/v1.0/me/drive/items/root:/" + name + ":/createUploadSession");
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(nlohmann::json::parse(sessions[0].body),
                      (nlohmann::json{{"item", {{"@microsoft.graph.conflictBehavior", "replace"}, {"name", name}}}}));
        }
        ASSERT_EQ(account.drive.items().size(), 1u);
        EXPECT_EQ(account.drive.items()[0].name, name);
    }
}

TEST(CloudOneDriveUploadTest, ExistingItemsAndModificationDates) {
    // 2024-05-01T09:30:00.25Z
    const CloudDate date = 1714555800.25 - kCloudReferenceDateOffset;
    OneDriveLocalFile local(1000);
    std::string sameBytes;
    {
        std::ifstream in(local.path, std::ios::binary);
        sameBytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // An empty failure means that the upload must succeed, and uploads counts the content PUTs.
    // Identical content succeeds with none even under the fail policy, while different content or
    // a folder of that name collides.
    const struct {
        const char* label;
        std::optional<testing::FakeDriveItem> existing;
        bool upperCase;
        CloudConflictPolicy policy;
        std::optional<CloudDate> date;
        std::optional<CloudAccessError> failure;
        size_t uploads;
    } rows[] = {
        {"same content but for case, dated",
         testing::FakeDriveItem{.name = "a.bin", .parent = "root", .bytes = sameBytes}, true, CloudConflictPolicy::fail,
         date, std::nullopt, 0},
        {"same content, no date", testing::FakeDriveItem{.name = "a.bin", .parent = "root", .bytes = sameBytes}, false,
         CloudConflictPolicy::fail, std::nullopt, std::nullopt, 0},
        {"other content, fail", testing::FakeDriveItem{.name = "a.bin", .parent = "root", .bytes = "x"}, false,
         CloudConflictPolicy::fail, date, CloudAccessError::filenameCollision(), 0},
        {"folder, fail", testing::FakeDriveItem{.name = "a.bin", .parent = "root", .isFolder = true}, false,
         CloudConflictPolicy::fail, std::nullopt, CloudAccessError::filenameCollision(), 0},
        {"other content, replace", testing::FakeDriveItem{.name = "a.bin", .parent = "root", .bytes = "x"}, false,
         CloudConflictPolicy::replace, date, std::nullopt, 1},
        {"nothing there, dated", std::nullopt, false, CloudConflictPolicy::fail, date, std::nullopt, 1},
        {"nothing there, no date", std::nullopt, false, CloudConflictPolicy::fail, std::nullopt, std::nullopt, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MutationAccount account(CloudProviderKind::oneDrive);
        if (row.existing) {
            const std::string id = account.drive.add(*row.existing);
            if (row.upperCase) {
                // Lists the item with its SHA-1 in capitals, so the row passes only if the client
                // ignores case when it compares digests. Otherwise the same content would look
                // different and end in a collision.
                nlohmann::json described = account.drive.describe(*account.drive.item(id));
                std::string sha1 = described["file"]["hashes"]["sha1Hash"];
                // The cast is needed because std::toupper is undefined for negative values, which
                // a plain char can hold.
                for (char& c : sha1) c = char(std::toupper(static_cast<unsigned char>(c)));
                described["file"]["hashes"]["sha1Hash"] = sha1;
                account.drive.server().script("GET", "/v1.0/me/drive/items/root/children",
                                              {FakeHTTPAnswer{200, {}, nlohmann::json{{"value", {described}}}.dump()}});
            }
        }
        // The PATCH answer is what the upload returns.
        std::optional<CloudProviderItem> item;
        const auto failure = mutationFailure([&] {
            item = account.client.uploadFile(local.path, "/", "a.bin", row.policy, "c", row.date, local.progress(), {});
        });
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(account.sent("PUT", "/v1.0/me/drive/items/root:/a.bin:/content").size(), row.uploads);
        std::vector<FakeHTTPRequest> patches;
        for (const FakeHTTPRequest& request : account.drive.requests()) {
            if (request.method == "PATCH") patches.push_back(request);
        }
        // Depends on whether a date was given, not on whether bytes were sent: the first row
        // uploads nothing and still has to PATCH its date.
        const bool patched = !row.failure && row.date;
        ASSERT_EQ(patches.size(), patched ? 1u : 0u);
        if (patched) {
            EXPECT_EQ(nlohmann::json::parse(patches[0].body),
                      (nlohmann::json{{"fileSystemInfo", {{"lastModifiedDateTime", "2024-05-01T09:30:00Z"}}}}));
            EXPECT_EQ(patches[0].query,
                      (testing::FakeHTTPFields{{"$select", StandardCloudMutationClient::kOneDriveItemFields}}));
            EXPECT_EQ(patches[0].header("If-Match"), std::nullopt);
            ASSERT_TRUE(item);
            EXPECT_EQ(patches[0].path, "/v1.0/me/drive/items/" + item->id);
            EXPECT_EQ(item->modifiedAt, 1714555800 - kCloudReferenceDateOffset);
        }
        // Skipping the upload still counts as finished. The first row sends no content, yet must
        // have reported 1000 of 1000.
        if (!row.failure) {
            EXPECT_EQ(local.reports.back(), (std::pair<int64_t, int64_t>(1000, 1000)));
        }
    }
}

TEST(CloudOneDriveUploadTest, ASessionReportsEachChunkEnd) {
    // 26214400 bytes make two full chunks and one of 5 MiB, ending at 10485760, 20971520 and
    // 26214400.
    const uint64_t size = 25 * 1048576;
    MutationAccount account(CloudProviderKind::oneDrive);
    OneDriveLocalFile local(size);
    account.client.uploadFile(local.path, "/", "big", CloudConflictPolicy::fail, "c", std::nullopt, local.progress(),
                              {});
    std::vector<int64_t> marks;
    for (size_t i = 0; i < local.reports.size(); ++i) {
        EXPECT_EQ(local.reports[i].second, int64_t(size));
        if (i > 0) {
            EXPECT_GE(local.reports[i].first, local.reports[i - 1].first);
        }
        const int64_t done = local.reports[i].first;
        const bool mark =
            done == int64_t(kOneDriveTenMiB) || done == int64_t(2 * kOneDriveTenMiB) || done == int64_t(size);
        // Reports between chunk ends are allowed and passed over. A chunk end reported twice
        // counts once; as the count never falls, comparing with the last mark is enough to notice
        // it.
        if (mark && (marks.empty() || marks.back() != done)) marks.push_back(done);
    }
    EXPECT_EQ(marks, (std::vector<int64_t>{int64_t(kOneDriveTenMiB), int64_t(2 * kOneDriveTenMiB), int64_t(size)}));
    EXPECT_EQ(oneDriveChunkRequests(account).size(), 3u);
    EXPECT_EQ(account.drive.items()[0].bytes.size(), size);
}

}  // namespace
}  // namespace tessarine
