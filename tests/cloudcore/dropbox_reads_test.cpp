/*
 * Checks ranged reads and whole downloads of a file revision, by result and by the requests the
 * fake content host received. A read of no bytes or of an impossible range must be settled before
 * any request; otherwise the client sends one Range request and accepts only a 206 whose
 * Content-Range and body length match what it asked for. Downloads follow the same rule and must
 * also leave no file behind on failure. The fixture's ten-byte file serves most cases, and the
 * last test repeats the read at 100 MiB.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "tests/cloudcore/dropbox_test_fixture.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::dropboxFailure;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using Kind = CloudAccessError::Kind;

// 18446744073709551615, used as a file size so large that only the arithmetic limits can refuse a
// range.
constexpr uint64_t kDropboxReadsMax = std::numeric_limits<uint64_t>::max();

struct DropboxReadsTest : testing::DropboxClientFixture {
    testing::TemporaryFolder folder;
    // Ten different letters make each offset recognisable: offset 0 is "a", offset 9 is "j", and
    // the last valid range ends at 9.
    DropboxReadsTest() { fake.addFile("Vault.tvc", "r1", "abcdefghij"); }

    // Reads in binary mode so that no byte is translated; a file that cannot be opened gives an
    // empty string.
    std::string fileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

CloudBytes dropboxReadBytes(const std::string& text) { return CloudBytes(text.begin(), text.end()); }

// The file id is passed as "id:ignored" because the revision alone selects the content, as the
// argument check at the end of the loop shows.
TEST_F(DropboxReadsTest, ReadsRangesInsideTheFileOnly) {
    // Length 0 succeeds before the offset is looked at, even at offset 50 of 10. The sum in the
    // overflow row wraps: 2^64 - 2 plus 3 minus 1 gives 0, which would pass a plain comparison
    // with the size. A length of 2^63 is refused, while 2^63 - 1 is still sent, ending at
    // 9223372036854775806, and then fails because the fake's file has only ten bytes.
    const struct {
        const char* name;
        std::string revision;
        uint64_t size;
        uint64_t offset;
        uint64_t length;
        std::optional<std::string> bytes;
        std::optional<Kind> failure;
        std::optional<std::string> range;
    } rows[] = {
        {"nothing wanted", "r1", 10, 0, 0, "", {}, {}},
        {"nothing wanted at the end", "r1", 10, 10, 0, "", {}, {}},
        {"nothing wanted past the end", "r1", 10, 50, 0, "", {}, {}},
        {"nothing wanted of an empty file", "r1", 0, 0, 0, "", {}, {}},
        {"one byte at the end", "r1", 10, 10, 1, {}, Kind::invalidRange, {}},
        {"last byte", "r1", 10, 9, 1, "j", {}, "bytes=9-9"},
        {"first byte", "r1", 10, 0, 1, "a", {}, "bytes=0-0"},
        {"whole file", "r1", 10, 0, 10, "abcdefghij", {}, "bytes=0-9"},
        {"one past the end", "r1", 10, 5, 6, {}, Kind::invalidRange, {}},
        {"prefix added", "r1", 10, 3, 4, "defg", {}, "bytes=3-6"},
        {"prefix never doubled", "rev:r1", 10, 3, 4, "defg", {}, "bytes=3-6"},
        {"offset + length - 1 overflows", "r1", kDropboxReadsMax, kDropboxReadsMax - 1, 3, {}, Kind::invalidRange, {}},
        {"length beyond the signed range", "r1", kDropboxReadsMax, 0, uint64_t(1) << 63, {}, Kind::invalidRange, {}},
        {"largest signed length of a larger file",
         "r1",
         kDropboxReadsMax,
         0,
         uint64_t(std::numeric_limits<int64_t>::max()),
         {},
         Kind::invalidContentRange,
         "bytes=0-9223372036854775806"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = fake.content().requests().size();
        const size_t arguments = fake.downloadArguments().size();
        try {
            EXPECT_EQ(client.cloudRead("id:ignored", row.revision, row.size, row.offset, row.length, {}),
                      dropboxReadBytes(row.bytes.value_or("")));
            EXPECT_FALSE(row.failure);
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error.kind(), row.failure);
        }
        const std::vector<FakeHTTPRequest> requests = fake.content().requests();
        // A row without a range must not reach the host at all, whether it returns empty bytes or
        // throws.
        ASSERT_EQ(requests.size() - before, row.range ? 1u : 0u);
        if (!row.range) continue;
        const FakeHTTPRequest& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/2/files/download");
        EXPECT_EQ(request.header("Range"), row.range);
        EXPECT_EQ(request.header("Authorization"), "Bearer OLD");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_FALSE(request.header("Content-Type"));
        ASSERT_EQ(fake.downloadArguments().size(), arguments + 1);
        // "r1" and "rev:r1" both have to arrive as "rev:r1", with the prefix exactly once.
        EXPECT_EQ(fake.downloadArguments().back(), (nlohmann::json{{"path", "rev:r1"}}));
    }
    EXPECT_TRUE(fake.api().requests().empty());
}

TEST_F(DropboxReadsTest, JudgesEachAnswerAgainstTheSelectedRange) {
    const auto answer = [](int status, std::optional<std::string> range, std::string body) {
        FakeHTTPAnswer scripted{status, {}, std::move(body)};
        if (range) scripted.headers.emplace_back("Content-Range", *range);
        return scripted;
    };
    // The request is offset 2 and length 4 of 10, so only "bytes 2-5/10" with four bytes fits. The
    // status is judged first: 403 and 409 give their own errors although their Content-Range is
    // right. A short body is reported as invalidContentRange with the header's text, even when
    // that header is correct.
    const struct {
        const char* name;
        FakeHTTPAnswer answer;
        std::optional<CloudAccessError> failure;
    } rows[] = {
        {"exact", answer(206, "bytes 2-5/10", "cdef"), {}},
        // The fake leaves a scripted Content-Range alone; without one its library would answer the range itself.
        {"200 even with the right bytes", answer(200, "bytes 2-5/10", "cdef"), CloudAccessError::httpStatus(200)},
        {"wrong total", answer(206, "bytes 2-5/11", "cdef"), CloudAccessError::invalidContentRange("bytes 2-5/11")},
        {"wrong first", answer(206, "bytes 1-4/10", "bcde"), CloudAccessError::invalidContentRange("bytes 1-4/10")},
        {"wrong last", answer(206, "bytes 2-6/10", "cdefg"), CloudAccessError::invalidContentRange("bytes 2-6/10")},
        {"one byte short", answer(206, "bytes 2-5/10", "cde"), CloudAccessError::invalidContentRange("bytes 2-5/10")},
        {"unsatisfied form", answer(206, "bytes */10", "cdef"), CloudAccessError::invalidContentRange("bytes */10")},
        {"not a range", answer(206, "pages 2-5/10", "cdef"), CloudAccessError::invalidContentRange("pages 2-5/10")},
        {"changed", answer(409, "bytes 2-5/10", "{}"), CloudAccessError::remoteObjectChanged()},
        {"other refusal", answer(403, "bytes 2-5/10", "no"), CloudAccessError::httpStatus(403)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.content().script("POST", "/2/files/download", {row.answer});
        try {
            EXPECT_EQ(client.readRevision("r1", 10, 2, 4, {}), dropboxReadBytes("cdef"));
            EXPECT_FALSE(row.failure);
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error, row.failure);
        }
    }
}

TEST_F(DropboxReadsTest, AReplacedRevisionAndARenewedTokenOverTheFake) {
    fake.expireAccessToken("OLD");
    fake.addAccessToken("NEW");
    EXPECT_EQ(client.readRevision("r1", 10, 0, 3, {}), dropboxReadBytes("abc"));
    EXPECT_EQ(tokens->calls(), (std::vector<bool>{false, true}));
    const std::vector<FakeHTTPRequest> requests = fake.content().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer NEW");
    // The resend after the 401 must ask for the same bytes of the same revision; only the token
    // differs.
    EXPECT_EQ(requests[1].header("Range"), requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Dropbox-API-Arg"), requests[0].header("Dropbox-API-Arg"));
    fake.replaceRevision("r1", "r2");
    // Lets the next reads start with an accepted token, so the failure below can only come from
    // the replaced revision.
    tokens->stored = "NEW";
    EXPECT_EQ(dropboxFailure([&] { client.readRevision("r1", 10, 0, 3, {}); }), Kind::remoteObjectChanged);
    EXPECT_EQ(client.readRevision("r2", 10, 0, 3, {}), dropboxReadBytes("abc"));
}

// Size 0 needs neither a token nor a request, but still has visible effects: old contents at the
// destination are replaced by an empty file, and progress is reported once as 0 of 0.
TEST_F(DropboxReadsTest, DownloadsAnEmptyFileWithoutARequest) {
    const std::string destination = folder.file("empty");
    std::ofstream(destination) << "old contents";
    std::vector<std::pair<int64_t, int64_t>> reports;
    client.cloudDownload("id:ignored", "r1", 0, destination,
                         [&](int64_t done, int64_t expected) { reports.emplace_back(done, expected); }, std::nullopt,
                         {});
    EXPECT_TRUE(std::filesystem::exists(destination));
    EXPECT_EQ(std::filesystem::file_size(destination), 0u);
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
    EXPECT_TRUE(fake.content().requests().empty());
    EXPECT_TRUE(tokens->calls().empty());
}

TEST_F(DropboxReadsTest, DownloadsTheWholeRevisionAfterARenewedToken) {
    fake.expireAccessToken("OLD");
    fake.addAccessToken("NEW");
    const std::string destination = folder.file("whole");
    int registered = 0;
    std::vector<std::pair<int64_t, int64_t>> reports;
    client.cloudDownload("id:ignored", "rev:r1", 10, destination,
                         [&](int64_t done, int64_t expected) { reports.emplace_back(done, expected); },
                         CloudRegisterTask([&](CloudTransferTask&) { ++registered; }), {});
    EXPECT_EQ(fileText(destination), "abcdefghij");
    // The task is registered once per attempt, the refused one included, so a caller that keeps
    // the task for cancelling must replace it on the second call.
    EXPECT_EQ(registered, 2);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (std::pair<int64_t, int64_t>{10, 10}));
    const std::vector<FakeHTTPRequest> requests = fake.content().requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const FakeHTTPRequest& request : requests) {
        // A whole download also sends an explicit range, 0 to size - 1, which lets the answer be
        // checked against the expected size.
        EXPECT_EQ(request.header("Range"), "bytes=0-9");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_EQ(request.header("Dropbox-API-Arg"), R"({"path":"rev:r1"})");
    }
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer OLD");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer NEW");
    EXPECT_EQ(tokens->calls(), (std::vector<bool>{false, true}));
}

TEST_F(DropboxReadsTest, AFailedDownloadLeavesNoFile) {
    const auto answer = [](int status, std::optional<std::string> range, std::string body) {
        FakeHTTPAnswer scripted{status, {}, std::move(body)};
        if (range) scripted.headers.emplace_back("Content-Range", *range);
        return scripted;
    };
    // In the first row the caller claims 12 bytes, so the fake's own "bytes 0-9/10" does not
    // match. An empty Content-Range counts as a bad range, not as a missing one. A 409 means that
    // the revision is gone, and other refusals keep their status.
    const struct {
        const char* name;
        uint64_t size;
        std::optional<FakeHTTPAnswer> answer;
        CloudAccessError failure;
    } rows[] = {
        {"the file has another size", 12, {}, CloudAccessError::invalidContentRange("bytes 0-9/10")},
        {"a body one byte short", 10, answer(206, "bytes 0-9/10", "abcdefghi"),
         CloudAccessError::invalidContentRange("bytes 0-9/10")},
        {"an empty Content-Range", 4, answer(206, "", "abcd"), CloudAccessError::invalidContentRange("")},
        {"a wrong total", 10, answer(206, "bytes 0-9/11", "abcdefghij"),
         CloudAccessError::invalidContentRange("bytes 0-9/11")},
        {"200", 10, answer(200, "bytes 0-9/10", "abcdefghij"), CloudAccessError::httpStatus(200)},
        {"replaced revision", 10, answer(409, {}, R"({"error_summary":"path/not_found/"})"),
         CloudAccessError::remoteObjectChanged()},
        {"refused", 10, answer(500, {}, "busy"), CloudAccessError::httpStatus(500)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row without an answer clears the script, so the fake answers from its real file.
        fake.content().script("POST", "/2/files/download",
                              row.answer ? std::vector{*row.answer} : std::vector<FakeHTTPAnswer>{});
        const std::string destination = folder.file("d");
        // Starts with a file in place to show that a failed download removes the older one too;
        // callers cannot count on keeping it.
        std::ofstream(destination) << "an older download";
        try {
            client.downloadRevision("r1", row.size, destination, [](int64_t, int64_t) {}, std::nullopt, {});
            ADD_FAILURE() << "downloaded";
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error, row.failure);
        }
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
}

TEST_F(DropboxReadsTest, ReadsOfOneFileRunAtTheSameTime) {
    std::vector<std::thread> readers;
    // Sized before the threads start, so each reader writes to its own element and no lock is
    // needed; the results are read only after all joins.
    std::vector<CloudBytes> results(10);
    for (uint64_t offset = 0; offset < 10; ++offset) {
        // The offset is captured by value because the loop changes it while threads are still
        // starting. Reader 7, for example, asks for 3 bytes and expects "hij".
        readers.emplace_back([&, offset] { results[offset] = client.readRevision("r1", 10, offset, 10 - offset, {}); });
    }
    for (std::thread& reader : readers) reader.join();
    for (uint64_t offset = 0; offset < 10; ++offset) {
        EXPECT_EQ(results[offset], dropboxReadBytes(std::string("abcdefghij").substr(offset)));
    }
    EXPECT_EQ(fake.content().requests().size(), 10u);
}

TEST_F(DropboxReadsTest, AHundredMebibyteFileReadInMebibytesEqualsItsBytes) {
    constexpr size_t kMiB = size_t(1) << 20;
    constexpr size_t kSize = 100 * kMiB;
    std::string bytes(kSize, '\0');
    // A fixed seed gives the same contents in each run, so a mismatch can be reproduced.
    std::mt19937_64 generator(20240501);
    // Steps of 8 fill the buffer exactly, since its size is a multiple of 8; another size could
    // let the last copy write past the end.
    for (size_t i = 0; i < kSize; i += 8) {
        const uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    fake.addFile("Large.tvc", "big", bytes);
    bytes.clear();
    const std::string readPath = folder.file("read");
    {
        std::ofstream out(readPath, std::ios::binary);
        for (uint64_t offset = 0; offset < kSize; offset += kMiB) {
            // The size is a whole number of pieces, so the last read starts at 99 MiB and ends
            // exactly at the end of the file; no shorter piece has to be handled.
            const CloudBytes piece = client.cloudRead("id:big", "big", kSize, offset, kMiB, {});
            ASSERT_EQ(piece.size(), kMiB);
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
        }
    }
    const std::string copyPath = folder.file("copy");
    std::ofstream(copyPath, std::ios::binary) << fake.fileBytes("big");
    testing::mustRun("cmp " + readPath + " " + copyPath);
    // 100 pieces make 100 requests: none is split, repeated or read ahead.
    EXPECT_EQ(fake.content().requests().size(), kSize / kMiB);
}

}  // namespace
}  // namespace tessarine
