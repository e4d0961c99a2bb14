/*
 * Tests the building blocks that the providers' uploads and changes share: status checks, body
 * parsing, path spelling, file digests, chunked sending and progress reports. Checks that throw a
 * CloudAccessError run through one helper that turns the error into a value, so tables can compare
 * it. Digests are compared with command line tools, so the tests need a shell with coreutils and
 * python3. The chunk tests replace the network with a callback that records each piece and chooses
 * the answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/providers/cloud_chunked_upload.h"
#include "cloudcore/providers/cloud_file_digests.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/cloud_upload_progress.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

CloudHTTPResponse frameResponse(int status) {
    CloudHTTPResponse response;
    response.status = status;
    return response;
}

// The error a check throws, none when it returns.
template <typename Check>
std::optional<CloudAccessError> frameFailure(Check check) {
    try {
        check();
    } catch (const CloudAccessError& error) {
        return error;
    }
    return std::nullopt;
}

// The two tables differ for 412 alone: the standard providers take it as a changed object, whereas
// for Dropbox it stays a plain HTTP status.
TEST(CloudMutationFrameTest, StatusTablesOfTheStandardProvidersAndDropbox) {
    const struct {
        int status;
        CloudAccessError standard;
        CloudAccessError dropbox;
    } rows[] = {
        {401, CloudAccessError::notAuthenticated(), CloudAccessError::notAuthenticated()},
        {403, CloudAccessError::permissionDenied(), CloudAccessError::permissionDenied()},
        {404, CloudAccessError::noSuchItem(), CloudAccessError::noSuchItem()},
        {409, CloudAccessError::filenameCollision(), CloudAccessError::filenameCollision()},
        {412, CloudAccessError::remoteObjectChanged(), CloudAccessError::httpStatus(412)},
        {410, CloudAccessError::httpStatus(410), CloudAccessError::httpStatus(410)},
        {500, CloudAccessError::httpStatus(500), CloudAccessError::httpStatus(500)},
        {200, CloudAccessError::httpStatus(200), CloudAccessError::httpStatus(200)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(cloudAccessError(row.status), row.standard);
        // 200 where only 201 is accepted is an error like any other status.
        EXPECT_EQ(frameFailure([&] { cloudRequireStatus(frameResponse(row.status), {201}); }), row.standard);
        EXPECT_EQ(frameFailure([&] { cloudCheckDropboxStatus(frameResponse(row.status), {201}); }), row.dropbox);
    }
    // 202 passes because the caller listed it. Acceptance depends on the given list and not on the
    // status being in the 200s.
    EXPECT_EQ(frameFailure([] { cloudRequireStatus(frameResponse(202), {200, 202}); }), std::nullopt);
    EXPECT_EQ(frameFailure([] { cloudCheckDropboxStatus(frameResponse(200), {200}); }), std::nullopt);
}

TEST(CloudMutationFrameTest, AnswerBodiesMustHoldAnObject) {
    const auto bytes = [](const std::string& text) { return CloudBytes(text.begin(), text.end()); };
    EXPECT_EQ(cloudJSONObjectBody(bytes(R"({"id":"a"})")).at("id"), "a");
    EXPECT_EQ(frameFailure([&] { cloudJSONObjectBody(bytes("[]")); }), CloudAccessError::invalidHTTPResponse());
    EXPECT_EQ(frameFailure([&] { cloudJSONObjectBody(bytes("\"text\"")); }), CloudAccessError::invalidHTTPResponse());
    // What is no JSON at all is the reader's error, not the cloud's.
    for (const std::string text : {"", "{", "not json"}) {
        SCOPED_TRACE(text);
        // frameFailure catches CloudAccessError alone and would let this error through, hence the
        // separate check.
        EXPECT_THROW(cloudJSONObjectBody(bytes(text)), RecordDecodingError);
    }
}

TEST(CloudMutationFrameTest, RootSpellingsAndChildPaths) {
    EXPECT_EQ(cloudProviderFolder(CloudProviderKind::googleDrive, "/"), "root");
    EXPECT_EQ(cloudProviderFolder(CloudProviderKind::oneDrive, "/"), "root");
    EXPECT_EQ(cloudProviderFolder(CloudProviderKind::box, "/"), "0");
    EXPECT_EQ(cloudProviderFolder(CloudProviderKind::yandexDisk, "/"), "disk:/");
    EXPECT_EQ(cloudProviderFolder(CloudProviderKind::dropbox, "/"), "");
    // The spelling "/" is replaced as a whole and nothing else is, so "//" stays as given.
    EXPECT_EQ(cloudProviderFolder(CloudProviderKind::box, "//"), "//");

    // Slashes at the ends of the parent are not doubled: "/a/b/" with "c" gives "a/b/c" for Yandex
    // Disk and "/a/b/c" for Dropbox. "/" alone becomes "disk:/" on Yandex Disk, while an empty
    // parent does not. Slashes inside the name are kept, and Dropbox paths start with one slash.
    const struct {
        const char* parent;
        const char* name;
        const char* yandex;
        const char* dropbox;
    } rows[] = {
        {"/", "New", "disk:/New", "/New"},
        {"disk:/", "New", "disk:/New", "/disk:/New"},
        {"disk:/a", "New", "disk:/a/New", "/disk:/a/New"},
        {"disk:/a/", "New", "disk:/a/New", "/disk:/a/New"},
        {"/a/b/", "c", "a/b/c", "/a/b/c"},
        {"", "c", "/c", "/c"},
        {"/", "x/y", "disk:/x/y", "/x/y"},
        {"/", "", "disk:/", "/"},
        {"", "", "/", "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.parent) + " | " + row.name);
        EXPECT_EQ(yandexDiskPath(row.parent, row.name), row.yandex);
        EXPECT_EQ(dropboxPath(row.parent, row.name), row.dropbox);
    }
}

TEST(CloudMutationFrameTest, DatesSentToProvidersAreWholeSecondsInUTC) {
    // 2024-05-01T09:30:00Z, as the cloud layer counts from 2001.
    const CloudDate date = 1714555800.0 - kCloudReferenceDateOffset;
    EXPECT_EQ(cloudDateText(date), "2024-05-01T09:30:00Z");
    // The fraction is cut off and not rounded, or three quarters of a second would give 09:30:01.
    EXPECT_EQ(cloudDateText(date + 0.75), "2024-05-01T09:30:00Z");
    EXPECT_EQ(cloudDateText(0), "2001-01-01T00:00:00Z");
}

// A file of `size` bytes of a pattern that differs between pieces.
std::string patternFile(const testing::TemporaryFolder& folder, uint64_t size) {
    // The size is part of the name, so files of different sizes can stand side by side in one
    // folder.
    const std::string path = folder.file("f" + std::to_string(size));
    std::ofstream out(path, std::ios::binary);
    // 4194304 is a multiple of 256, so i * 7 alone would repeat the same bytes in each piece. The
    // second term shifts the pattern by one per piece: byte 0 is 0 and byte 4194304 is 1. Pieces
    // hashed twice or in the wrong order then show up in the digest.
    for (uint64_t i = 0; i < size; ++i) out.put(char((i * 7 + i / 4194304) & 0xff));
    return path;
}

// The tools print the digest, then the file name; cut keeps the digest.
std::string oracleDigest(const std::string& tool, const std::string& path) {
    return testing::run(tool + " " + path + " | cut -d' ' -f1");
}

std::string digestLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(CloudFileDigestsTest, FileDigestsEqualTheCoreutilsOracles) {
    testing::TemporaryFolder folder;
    // The sizes lie around the 4 MiB block: empty, one byte, exactly one block, one byte more, and
    // two blocks with a rest of 2097153 bytes.
    for (const uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(4194304), uint64_t(4194305), uint64_t(10485761)}) {
        SCOPED_TRACE(size);
        const std::string path = patternFile(folder, size);
        EXPECT_EQ(cloudSHA1Hex(path), digestLine(oracleDigest("sha1sum", path)));
        EXPECT_EQ(cloudMD5Hex(path), digestLine(oracleDigest("md5sum", path)));
        EXPECT_EQ(cloudFileSize(path), size);
        // The content hash: each 4 MiB piece by sha256sum, then the digest of the digests.
        const std::string pieces = folder.file("pieces" + std::to_string(size) + "-");
        // Python turns the joined hex digits back into bytes, because the outer digest covers the
        // raw digests and not their text. An empty file yields no pieces, so the outer digest is
        // then that of no bytes at all. The sort keeps the pieces in file order.
        const std::string oracle = digestLine(testing::run(
            "cd " + folder.path() + " && split -b 4194304 " + path + " " + pieces + " && for p in $(ls " + pieces +
            "* 2>/dev/null | sort); do sha256sum $p | cut -d' ' -f1; done | tr -d '\\n' | "
            "python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' | sha256sum | cut -d' ' "
            "-f1; "
            "rm -f " +
            pieces + "*"));
        EXPECT_EQ(dropboxContentHash(path), oracle);
    }
}

// A fixed expectation beside the computed oracle: the file splits into a full block and a single
// byte, and the start and the end of the known digest are compared.
TEST(CloudFileDigestsTest, ContentHashOfOneByteMoreThanABlockOfZeros) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("zeros");
    testing::mustRun("head -c 4194305 /dev/zero > " + path);
    const std::string hash = dropboxContentHash(path);
    EXPECT_TRUE(hash.starts_with("14a4d47f")) << hash;
    EXPECT_TRUE(hash.ends_with("accd6")) << hash;
}

// Two kinds of failure are kept apart. A folder or a device exists but is no regular file, which
// gives a CloudAccessError; a missing file gives the system's own error with its code.
TEST(CloudFileDigestsTest, WhatIsNoReadableRegularFile) {
    testing::TemporaryFolder folder;
    EXPECT_EQ(frameFailure([&] { cloudFileSize(folder.path()); }), CloudAccessError::invalidHTTPResponse());
    EXPECT_EQ(frameFailure([&] { cloudFileSize("/dev/null"); }), CloudAccessError::invalidHTTPResponse());
    const std::string missing = folder.file("missing");
    for (const auto& probe : std::initializer_list<std::function<void()>>{
             [&] { cloudFileSize(missing); }, [&] { cloudSHA1Hex(missing); }, [&] { cloudMD5Hex(missing); },
             [&] { dropboxContentHash(missing); }}) {
        // Caught by hand because the error code has to be checked as well as the type.
        try {
            probe();
            ADD_FAILURE() << "no error";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.errorCode(), ENOENT);
        }
    }
}

// One call of the sender. The range is half open, so the first ten bytes are 0 to 10.
struct SentChunk {
    uint64_t start;
    uint64_t end;
    std::string bytes;
    friend bool operator==(const SentChunk&, const SentChunk&) = default;
};

// 25 bytes in pieces of 10 make the ranges 0-10, 10-20 and 20-25. Pieces before the last must be
// answered 202 and the last 200 or 201; any other answer ends the loop at once, as the shorter
// lists of sent pieces show.
TEST(CloudChunkedUploadTest, SendsEachRangeAndChecksEachAnswer) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("25");
    { std::ofstream(path) << "abcdefghijklmnopqrstuvwxy"; }
    const struct {
        const char* label;
        std::vector<int> statuses;
        std::vector<SentChunk> sent;
        std::optional<CloudAccessError> failure;
    } rows[] = {
        {"accepted", {202, 202, 201}, {{0, 10, "abcdefghij"}, {10, 20, "klmnopqrst"}, {20, 25, "uvwxy"}}, std::nullopt},
        {"last 200", {202, 202, 200}, {{0, 10, "abcdefghij"}, {10, 20, "klmnopqrst"}, {20, 25, "uvwxy"}}, {}},
        {"201 to the first", {201}, {{0, 10, "abcdefghij"}}, CloudAccessError::httpStatus(201)},
        {"202 to the last",
         {202, 202, 202},
         {{0, 10, "abcdefghij"}, {10, 20, "klmnopqrst"}, {20, 25, "uvwxy"}},
         CloudAccessError::httpStatus(202)},
        {"409 to the second",
         {202, 409},
         {{0, 10, "abcdefghij"}, {10, 20, "klmnopqrst"}},
         CloudAccessError::filenameCollision()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<SentChunk> sent;
        std::vector<std::pair<int64_t, int64_t>> reports;
        const CloudProgress progress = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };
        CloudUploadCounts counts(progress);
        // Setting the total already reports 0 of 25, the first entry expected below.
        counts.setTotal(25);
        std::optional<CloudBytes> last;
        const auto failure = frameFailure([&] {
            last = cloudSendFileInChunks(path, 25, 10, counts,
                                         [&](const CloudBytes& chunk, uint64_t start, uint64_t end) {
                                             sent.push_back({start, end, std::string(chunk.begin(), chunk.end())});
                                             CloudHTTPResult answer;
                                             // A piece beyond the listed statuses makes at() throw
                                             // an exception that frameFailure doesn't catch, so
                                             // sending on after a refusal fails the test.
                                             answer.response.status = row.statuses.at(sent.size() - 1);
                                             // The body is the number of the call as a digit, so
                                             // the '3' checked below proves that the answer to the
                                             // last piece is the one returned.
                                             answer.body = {uint8_t('0' + sent.size())};
                                             return answer;
                                         },
                                         {});
        });
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(failure, row.failure);
        if (!row.failure) {
            EXPECT_EQ(last, CloudBytes{'3'});
            EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 25}, {10, 25}, {20, 25}, {25, 25}}));
        }
    }
}

TEST(CloudChunkedUploadTest, AFileThatChangedSizeOrIsEmpty) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("f");
    { std::ofstream(path) << "abcdefghijklmnopqrstuvwxy"; }
    // Without a progress callback the counts must still work.
    CloudUploadCounts counts(nullptr);
    size_t calls = 0;
    // The sender counts its calls in a variable that the parts of this test set anew, and it
    // shrinks the file when that count reaches 1.
    const CloudChunkSender accept = [&](const CloudBytes&, uint64_t, uint64_t end) {
        ++calls;
        CloudHTTPResult answer;
        answer.response.status = end == 25 ? 201 : 202;
        // The file shrinks under the loop after its first piece.
        if (calls == 1) {
            // Five bytes are left for the second piece, which needs ten. The short piece must not
            // be sent, so the count stays at 1.
            EXPECT_EQ(::truncate(path.c_str(), 15), 0);
        }
        return answer;
    };
    EXPECT_EQ(frameFailure([&] { cloudSendFileInChunks(path, 25, 10, counts, accept, {}); }),
              CloudAccessError::invalidHTTPResponse());
    EXPECT_EQ(calls, 1u);

    // A file longer than announced: its last piece is not sent as the end.
    { std::ofstream(path) << "abcdefghijklmnopqrstuvwxyz"; }
    // Starting at 5 keeps the sender from shrinking the file again. The pieces 0-10 and 10-20
    // bring the count to 7; the third is held back because a 26th byte follows the announced 25.
    calls = 5;
    EXPECT_EQ(frameFailure([&] { cloudSendFileInChunks(path, 25, 10, counts, accept, {}); }),
              CloudAccessError::invalidHTTPResponse());
    EXPECT_EQ(calls, 7u);

    calls = 0;
    // An empty file has no last piece and so no answer to return; the sender is not called.
    EXPECT_EQ(cloudSendFileInChunks(path, 0, 10, counts, accept, {}), std::nullopt);
    EXPECT_EQ(calls, 0u);
    std::stop_source stopped;
    stopped.request_stop();
    // 26 is the file's true length, so the stop request is what ends the call, and it does so
    // before the first piece.
    EXPECT_THROW(cloudSendFileInChunks(path, 26, 10, counts, accept, stopped.get_token()), CancellationError);
    EXPECT_EQ(calls, 0u);
}

TEST(CloudUploadProgressTest, TransportReportsMapOntoTheFileAndOnlyRise) {
    std::vector<std::pair<int64_t, int64_t>> reports;
    const CloudProgress progress = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };
    CloudUploadCounts counts(progress);
    counts.setTotal(1000);
    // This reports nothing, since 0 of 1000 was already reported when the total was set.
    reportUploadProgress(0, 1000, counts, 1000);     // nothing sent yet
    reportUploadProgress(500, 2000, counts, 1000);   // another body size scales: 250
    reportUploadProgress(1000, 1000, counts, 1000);  // all sent: one short of the file
    reportUploadProgress(10, 1000, counts, 1000);    // never back
    reportUploadProgress(1200, 1000, counts, 1000);  // more than expected counts as all
    counts.complete();
    // Five transport reports leave two entries. Sent bytes are capped at 999 until complete() is
    // called, because the provider's answer is still to come, and a value that doesn't rise is
    // dropped.
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}, {250, 1000}, {999, 1000}, {1000, 1000}}));

    reports.clear();
    // Each counter remembers its own highest value, so a new case needs a new one.
    CloudUploadCounts unknown(progress);
    unknown.setTotal(1000);
    reportUploadProgress(400, 0, unknown, 1000);  // no expected length: the file's size
    // A length of -1 is treated like 0, and the repeated 400 is not reported again.
    reportUploadProgress(400, -1, unknown, 1000);
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}, {400, 1000}}));

    reports.clear();
    CloudUploadCounts empty(progress);
    empty.setTotal(0);
    reportUploadProgress(5, 5, empty, 0);
    // complete() reports even though the count has not risen, so an empty file still gets its
    // closing report.
    empty.complete();
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 0}}));

    reports.clear();
    CloudUploadCounts huge(progress);
    // The callback takes signed numbers, so a total beyond their range is held at INT64_MAX
    // instead of turning negative.
    huge.setTotal(UINT64_MAX);
    huge.complete();
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, INT64_MAX}, {INT64_MAX, INT64_MAX}}));
}

}  // namespace
}  // namespace tessarine
