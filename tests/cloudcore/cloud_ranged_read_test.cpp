/*
 * Reads byte ranges through a standard client wired to a fake provider, and checks both the
 * outcome and the exact requests. A StandardClientRig holds the client, the fake and a clock the
 * tests can set, while readOutcome turns a read into a comparable value. Several tests note the
 * number of requests before a read and look only at what came after. The cases cover range checks,
 * the look-ups around the bytes, accepted answers, and the life of a cached download link from its
 * first fetch through ageing, refusal and racing to close.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>
#include <variant>

#include "cloudcore/cloud_access_error.h"
#include "tests/support/cloud/standard_client_rig.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using testing::StandardClientRig;
using File = FakeCloudProvider::File;

constexpr CloudProviderKind kGoogle = CloudProviderKind::googleDrive;
constexpr CloudProviderKind kOneDrive = CloudProviderKind::oneDrive;
constexpr CloudProviderKind kBox = CloudProviderKind::box;
constexpr CloudProviderKind kYandex = CloudProviderKind::yandexDisk;
constexpr CloudProviderKind kDropbox = CloudProviderKind::dropbox;

// 100 bytes, each its own offset's letter, so that a wrong range shows.
std::string hundredBytes() {
    // Values run from a space (32) to 'y' (121) and start again at offset 90, so byte 99 is ')'.
    // Equal slices are therefore 90 bytes apart.
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += char(' ' + i % 90);
    return bytes;
}

// What a read gave: its bytes, the cloud error, or another error's domain.
struct ReadOtherError {
    std::string domain;
    // std::variant compares its alternatives with their own ==, so ReadOutcome needs this one to
    // be comparable.
    friend bool operator==(const ReadOtherError&, const ReadOtherError&) = default;
};
using ReadOutcome = std::variant<std::string, CloudAccessError, ReadOtherError>;

// Folds result and failure into one value, so a table row can expect either. Handlers are tried in
// order: a CloudAccessError is kept whole, while another Error is reduced to its domain. Anything
// else escapes and fails the test.
ReadOutcome readOutcome(StandardClientRig& rig, const std::string& id, const std::string& revision, uint64_t size,
                        uint64_t offset, uint64_t length) {
    try {
        const CloudBytes bytes = rig.client->cloudRead(id, revision, size, offset, length, {});
        return std::string(bytes.begin(), bytes.end());
    } catch (const CloudAccessError& error) {
        return error;
    } catch (const Error& error) {
        return ReadOtherError{error.errorDomain()};
    }
}

// "path?name=value&..." with everything decoded.
std::string readRequestLine(const FakeHTTPRequest& request) {
    std::string line = request.path;
    for (size_t i = 0; i < request.query.size(); ++i)
        line += (i == 0 ? "?" : "&") + request.query[i].first + "=" + request.query[i].second;
    return line;
}

// Pass the request count noted before a read as from to get the lines of that read alone. An index
// past the end gives an empty list.
std::vector<std::string> readRequestLines(const StandardClientRig& rig, size_t from = 0) {
    std::vector<std::string> lines;
    const std::vector<FakeHTTPRequest> all = rig.fake.requests();
    for (size_t i = from; i < all.size(); ++i) lines.push_back(readRequestLine(all[i]));
    return lines;
}

// Counts over the rig's whole history. OneDrive asks for its link on the item route, recognised by
// the selected field at the end of the line; Yandex Disk has a route for it. Plain metadata
// look-ups match neither test.
size_t linkFetchesSeen(const StandardClientRig& rig) {
    size_t fetches = 0;
    for (const std::string& line : readRequestLines(rig))
        fetches += line.ends_with("downloadUrl") || line.starts_with("/v1/disk/resources/download");
    return fetches;
}

// The identifier of the test file of each provider: one that breaks URLs
// unless it travels as one encoded component.
std::string readFileID(CloudProviderKind provider) {
    switch (provider) {
        case kYandex:
            return "disk:/Folder/a b&c=d.tvc";
        case kBox:
            return "12 34";
        // Covers Google Drive, OneDrive and Dropbox.
        default:
            return "id/1 ?#x";
    }
}

TEST(CloudRangedReadTest, RangesAreCheckedBeforeAnyRequest) {
    // In the third row 91 + 10 passes the size by one. In the fourth the sum wraps around: 2^64 -
    // 2 plus 3 is 1 in 64 bits, so a plain comparison of offset + length with the size would let
    // it through.
    const struct {
        const char* name;
        uint64_t size;
        uint64_t offset;
        uint64_t length;
    } refused[] = {
        {"length 0", 100, 0, 0},
        {"offset at the size", 100, 100, 1},
        {"last byte at the size", 100, 91, 10},
        {"sum carries out of 64 bits", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1,
         3},
        {"empty file", 0, 0, 1},
    };
    for (const CloudProviderKind provider : {kGoogle, kOneDrive, kBox, kYandex, kDropbox}) {
        for (const auto& row : refused) {
            SCOPED_TRACE(std::string(cloudProviderRawValue(provider)) + ": " + row.name);
            StandardClientRig rig(provider);
            rig.fake.addFile(readFileID(provider), File{hundredBytes(), "7"});
            EXPECT_EQ(readOutcome(rig, readFileID(provider), "7", row.size, row.offset, row.length),
                      ReadOutcome(CloudAccessError::invalidRange()));
            // The fake does hold the file, so only a check made ahead of the network explains both
            // the error and the missing requests.
            EXPECT_TRUE(rig.fake.requests().empty());
        }
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)) + ": the last byte alone");
        StandardClientRig rig(provider);
        rig.fake.addFile(readFileID(provider), File{hundredBytes(), "7"});
        // The opposite edge: offset 99 with length 1 ends exactly at the size of 100 and must be
        // allowed.
        const ReadOutcome last = readOutcome(rig, readFileID(provider), "7", 100, 99, 1);
        // A standard client cannot read for Dropbox, even with a valid range. The rows above still
        // got invalidRange for it, so the range check comes before the provider is looked at.
        if (provider == kDropbox) {
            EXPECT_EQ(last, ReadOutcome(CloudAccessError::invalidHTTPResponse()));
            EXPECT_TRUE(rig.fake.requests().empty());
            continue;
        }
        EXPECT_EQ(last, ReadOutcome(hundredBytes().substr(99)));
        // Searches through the requests, because look-ups may surround the ranged one and their
        // number differs by provider.
        bool ranged = false;
        for (const FakeHTTPRequest& request : rig.fake.requests())
            ranged = ranged || request.header("Range") == "bytes=99-99";
        EXPECT_TRUE(ranged);
    }
}

TEST(CloudRangedReadTest, WhatEachProviderSends) {
    const std::string meta = "metadata";
    // Google Drive, OneDrive and Yandex Disk look up size and revision before and after the bytes.
    // OneDrive and Yandex Disk also fetch a download link, which the second read reuses and so
    // sends one request less. Box makes no look-up: it names the revision in the query, even an
    // empty one, and follows a new redirect at each read.
    const struct {
        const char* name;
        CloudProviderKind provider;
        std::string revision;
        // The requests of a first read, then of a second one; "GET" marks the ranged GET.
        std::vector<std::string> first;
        std::vector<std::string> second;
        std::string authorization;
    } rows[] = {
        {"Google Drive",
         kGoogle,
         "7",
         {"/drive/v3/files/id/1 ?#x?fields=size,version", "GET /drive/v3/files/id/1 ?#x?alt=media",
          "/drive/v3/files/id/1 ?#x?fields=size,version"},
         {"/drive/v3/files/id/1 ?#x?fields=size,version", "GET /drive/v3/files/id/1 ?#x?alt=media",
          "/drive/v3/files/id/1 ?#x?fields=size,version"},
         "Bearer OLD"},
        {"OneDrive",
         kOneDrive,
         "7",
         {"/v1.0/me/drive/items/id/1 ?#x?$select=size,eTag",
          "/v1.0/me/drive/items/id/1 ?#x?$select=@microsoft.graph.downloadUrl", "GET /download/id/1 ?#x?sig=sig-1",
          "/v1.0/me/drive/items/id/1 ?#x?$select=size,eTag"},
         {"/v1.0/me/drive/items/id/1 ?#x?$select=size,eTag", "GET /download/id/1 ?#x?sig=sig-1",
          "/v1.0/me/drive/items/id/1 ?#x?$select=size,eTag"},
         "Bearer OLD"},
        {"Yandex Disk",
         kYandex,
         "7",
         {"/v1/disk/resources?path=disk:/Folder/a b&c=d.tvc&fields=size,revision",
          "/v1/disk/resources/download?path=disk:/Folder/a b&c=d.tvc",
          "GET /download/disk:/Folder/a b&c=d.tvc?sig=sig-1",
          "/v1/disk/resources?path=disk:/Folder/a b&c=d.tvc&fields=size,revision"},
         {"/v1/disk/resources?path=disk:/Folder/a b&c=d.tvc&fields=size,revision",
          "GET /download/disk:/Folder/a b&c=d.tvc?sig=sig-1",
          "/v1/disk/resources?path=disk:/Folder/a b&c=d.tvc&fields=size,revision"},
         "OAuth OLD"},
        // Box redirects its content route to its download host.
        {"Box",
         kBox,
         "7",
         {"GET /2.0/files/12 34/content?version=7", "GET /download/12 34?sig=redirect-1"},
         {"GET /2.0/files/12 34/content?version=7", "GET /download/12 34?sig=redirect-2"},
         "Bearer OLD"},
        {"Box with an empty revision",
         kBox,
         "",
         {"GET /2.0/files/12 34/content?version=", "GET /download/12 34?sig=redirect-1"},
         {"GET /2.0/files/12 34/content?version=", "GET /download/12 34?sig=redirect-2"},
         "Bearer OLD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandardClientRig rig(row.provider);
        const std::string id = readFileID(row.provider);
        rig.fake.addFile(id, File{hundredBytes(), row.revision});
        // Both reads use the same rig, so the second finds whatever link the first one stored. A
        // fresh rig would make it fetch again.
        for (const std::vector<std::string>* expected : {&row.first, &row.second}) {
            const size_t from = rig.fake.requests().size();
            EXPECT_EQ(readOutcome(rig, id, row.revision, 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
            const std::vector<FakeHTTPRequest> all = rig.fake.requests();
            std::vector<std::string> seen;
            for (size_t i = from; i < all.size(); ++i) {
                const FakeHTTPRequest& request = all[i];
                const bool ranged = request.header("Range").has_value();
                // The Range header, not the method, decides the mark: look-ups are listed without
                // "GET".
                seen.push_back((ranged ? "GET " : "") + readRequestLine(request));
                if (ranged) {
                    EXPECT_EQ(request.header("Range"), "bytes=0-9");
                    // Asks for uncompressed bytes, so that what arrives can be counted against the
                    // requested range.
                    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
                }
                // Download URLs authorize themselves; everything else carries the token.
                const bool temporary = request.path.starts_with("/download/");
                EXPECT_EQ(request.header("Authorization"),
                          temporary ? std::nullopt : std::optional<std::string>(row.authorization))
                    << readRequestLine(request);
            }
            EXPECT_EQ(seen, *expected);
        }
    }
}

// Scripted answers on the route of the bytes: Box's authorized content
// route, OneDrive's download link.
TEST(CloudRangedReadTest, OnlyTheExactRangeIsAccepted) {
    const std::string body = hundredBytes();
    // Takes the header and the body separately, so a row can make them disagree, for instance nine
    // bytes under "bytes 0-9/100".
    const auto ranged = [](std::string range, std::string bytes) {
        return FakeHTTPAnswer(206, {{"Content-Range", std::move(range)}}, std::move(bytes));
    };
    // Chunked, so that the server library adds no range of its own.
    FakeHTTPAnswer rangeless(206, {}, body.substr(0, 10));
    rangeless.chunked = true;
    // Range, total and body length must all fit the request for bytes 0-9 of 100. The error
    // carries the header as received, even where the header is right and the body is not, and
    // holds none if the header was absent. A 200 with the full file is refused as a status and not
    // cut down to size.
    const struct {
        const char* name;
        FakeHTTPAnswer answer;
        ReadOutcome outcome;
    } rows[] = {
        {"the whole file with 200", FakeHTTPAnswer(200, {}, body), CloudAccessError::httpStatus(200)},
        {"206 without Content-Range", rangeless, CloudAccessError::invalidContentRange(std::nullopt)},
        {"nine bytes", ranged("bytes 0-9/100", body.substr(0, 9)),
         CloudAccessError::invalidContentRange("bytes 0-9/100")},
        {"eleven bytes", ranged("bytes 0-9/100", body.substr(0, 11)),
         CloudAccessError::invalidContentRange("bytes 0-9/100")},
        {"a total of 101", ranged("bytes 0-9/101", body.substr(0, 10)),
         CloudAccessError::invalidContentRange("bytes 0-9/101")},
        {"another range", ranged("bytes 1-10/100", body.substr(1, 10)),
         CloudAccessError::invalidContentRange("bytes 1-10/100")},
        {"an unsatisfied range", ranged("bytes */100", body.substr(0, 10)),
         CloudAccessError::invalidContentRange("bytes */100")},
        {"no number", ranged("bytes 0-9/lots", body.substr(0, 10)),
         CloudAccessError::invalidContentRange("bytes 0-9/lots")},
        {"the exact range", ranged("bytes 0-9/100", body.substr(0, 10)), body.substr(0, 10)},
        {"500 after the retries", FakeHTTPAnswer(500), CloudAccessError::httpStatus(500)},
    };
    for (const CloudProviderKind provider : {kBox, kOneDrive}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(cloudProviderRawValue(provider)) + ": " + row.name);
            StandardClientRig rig(provider);
            rig.fake.addFile("f1", File{body, "7"});
            // The single scripted answer is repeated, so in the last row the retries meet 500 as
            // well and the read ends with that status.
            rig.fake.server().script("GET", provider == kBox ? "/2.0/files/f1/content" : rig.fake.downloadPath("f1"),
                                     {row.answer});
            EXPECT_EQ(readOutcome(rig, "f1", "7", 100, 0, 10), row.outcome);
        }
    }
}

TEST(CloudRangedReadTest, TheFileMustStayTheOneSelected) {
    const std::string body = hundredBytes();
    const struct {
        const char* name;
        CloudProviderKind provider;
        File file;
        // Takes the file's place once the first look-up has been answered, so that the look-up
        // after the bytes sees something else.
        std::optional<File> afterFirstLookUp;
        std::string revision;
        // The size the caller believes in. It is compared with the one looked up: 99 against a
        // file of 100 bytes counts as a changed file.
        uint64_t size;
        ReadOutcome outcome;
        // Tells where the read stopped. 1 means at the first look-up, before any bytes were
        // requested. A complete read takes 3 requests on Google Drive and 4 on OneDrive or Yandex
        // Disk, whose link fetch adds one.
        size_t requests;
    } rows[] = {
        {"another revision before", kGoogle, File{body, "B"}, std::nullopt, "A", 100,
         CloudAccessError::remoteObjectChanged(), 1},
        {"another size before", kYandex, File{body, "A"}, std::nullopt, "A", 99,
         CloudAccessError::remoteObjectChanged(), 1},
        {"eTag A before and B after", kOneDrive, File{body, "A"}, File{body, "B"}, "A", 100,
         CloudAccessError::remoteObjectChanged(), 4},
        {"the same revision with another size after", kGoogle, File{body, "A"}, File{body, "A", "101"}, "A", 100,
         CloudAccessError::remoteObjectChanged(), 3},
        {"Google's size as a decimal string", kGoogle, File{std::string(1048576, 'g'), "A", "1048576"}, std::nullopt,
         "A", 1048576, std::string(10, 'g'), 3},
        {"Google's version as a number", kGoogle, File{body, 12}, std::nullopt, "12", 100, body.substr(0, 10), 3},
        {"Yandex's numeric revision", kYandex, File{body, 1234}, std::nullopt, "1234", 100, body.substr(0, 10), 4},
        {"OneDrive's eTag as a number", kOneDrive, File{body, 5}, std::nullopt, "5", 100,
         CloudAccessError::invalidHTTPResponse(), 1},
        {"an empty revision", kYandex, File{body, ""}, std::nullopt, "", 100, CloudAccessError::invalidHTTPResponse(),
         1},
        {"no size", kGoogle, File{body, "A", nullptr}, std::nullopt, "A", 100, CloudAccessError::invalidHTTPResponse(),
         1},
        {"a negative size", kOneDrive, File{body, "A", -100}, std::nullopt, "A", 100,
         CloudAccessError::invalidHTTPResponse(), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandardClientRig rig(row.provider);
        const std::string id = row.provider == kYandex ? "disk:/f1" : "f1";
        rig.fake.addFile(id, row.file);
        if (row.afterFirstLookUp) rig.fake.changeFileAfterMetadata(id, *row.afterFirstLookUp);
        // When the second look-up differs, the bytes are already there but must be dropped: the
        // outcome is the error and not the text. The row with an empty revision is refused on
        // Yandex Disk although both sides agree, since an empty value cannot identify a version.
        EXPECT_EQ(readOutcome(rig, id, row.revision, row.size, 0, 10), row.outcome);
        EXPECT_EQ(rig.fake.requests().size(), row.requests);
    }
}

TEST(CloudRangedReadTest, MetadataAnswersThatFailTheRead) {
    // A status other than 200 fails even with a usable body, as the 201 row shows. JSON that
    // parses but is no object is reported as httpStatus(200), text that does not parse gives an
    // error of another domain, and an object with a missing or unusable field is an invalid
    // response.
    const struct {
        const char* name;
        FakeHTTPAnswer answer;
        ReadOutcome outcome;
    } rows[] = {
        {"an empty array", FakeHTTPAnswer(200, {}, "[]"), CloudAccessError::httpStatus(200)},
        {"a number", FakeHTTPAnswer(200, {}, "7"), CloudAccessError::httpStatus(200)},
        {"404", FakeHTTPAnswer(404, {}, "{}"), CloudAccessError::httpStatus(404)},
        {"201", FakeHTTPAnswer(201, {}, R"({"size":100,"eTag":"A"})"), CloudAccessError::httpStatus(201)},
        {"no JSON", FakeHTTPAnswer(200, {}, "{size"), ReadOtherError{"NSCocoaErrorDomain"}},
        {"a size in words", FakeHTTPAnswer(200, {}, R"({"size":"100 bytes","eTag":"A"})"),
         CloudAccessError::invalidHTTPResponse()},
        {"no eTag", FakeHTTPAnswer(200, {}, R"({"size":100})"), CloudAccessError::invalidHTTPResponse()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandardClientRig rig(kOneDrive);
        rig.fake.addFile("f1", File{hundredBytes(), "A"});
        rig.fake.server().script("GET", "/v1.0/me/drive/items/f1", {row.answer});
        EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), row.outcome);
        // One request means that the read stopped at the first look-up: it was not retried, and
        // neither link nor bytes were asked for.
        EXPECT_EQ(rig.fake.requests().size(), 1u);
    }
}

TEST(CloudRangedReadTest, DownloadURLsAgeOnTheInjectedClock) {
    for (const CloudProviderKind provider : {kOneDrive, kYandex}) {
        SCOPED_TRACE(cloudProviderRawValue(provider));
        StandardClientRig rig(provider);
        rig.fake.addFile("f1", File{hundredBytes(), "A"});
        // A link stored at 1000 still serves at 3999, at an age of 2999, and is replaced at 4000,
        // when its age reaches 3000. The new one counts from its own fetch, so it still serves at
        // 6999. The fetches are totals since the rig was made.
        const struct {
            double at;
            size_t fetches;
            const char* signature;
        } steps[] = {{1000, 1, "sig-1"}, {3999, 1, "sig-1"}, {4000, 2, "sig-2"}, {6999, 2, "sig-2"}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.at);
            // The steps share one rig, so moving its clock is what ages the link; no time has to
            // pass.
            rig.clock.current = step.at;
            const size_t from = rig.fake.requests().size();
            EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 5, 5), ReadOutcome(hundredBytes().substr(5, 5)));
            EXPECT_EQ(linkFetchesSeen(rig), step.fetches);
            bool used = false;
            // Looks only at the requests of this step, since earlier steps have used signatures
            // too.
            for (const std::string& line : readRequestLines(rig, from))
                used = used || line.ends_with(std::string("sig=") + step.signature);
            EXPECT_TRUE(used);
        }
    }
}

TEST(CloudRangedReadTest, RefusedDownloadURLsAreReplacedOnce) {
    // A refusal with 401, 403 or 404 leads to one new link and one more attempt, whose failure is
    // final. With 402 and 410 the read fails at once and keeps its link. The fetches include the
    // one made by the first read, hence 2 after a replacement and 1 without.
    const struct {
        const char* name;
        std::vector<FakeHTTPAnswer> answers;  // of the link route; none: the fake's own
        bool expireLinks;
        ReadOutcome outcome;
        size_t fetches;
        const char* cachedAfter;  // the signature the next read uses
    } rows[] = {
        {"an expired link", {}, true, hundredBytes().substr(0, 10), 2, "sig-2"},
        {"403 twice", {FakeHTTPAnswer(403), FakeHTTPAnswer(403)}, false, CloudAccessError::httpStatus(403), 2, "sig-2"},
        {"401 twice", {FakeHTTPAnswer(401)}, false, CloudAccessError::httpStatus(401), 2, "sig-2"},
        {"404 twice", {FakeHTTPAnswer(404)}, false, CloudAccessError::httpStatus(404), 2, "sig-2"},
        {"410", {FakeHTTPAnswer(410)}, false, CloudAccessError::httpStatus(410), 1, "sig-1"},
        {"402", {FakeHTTPAnswer(402)}, false, CloudAccessError::httpStatus(402), 1, "sig-1"},
    };
    for (const CloudProviderKind provider : {kOneDrive, kYandex}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(cloudProviderRawValue(provider)) + ": " + row.name);
            StandardClientRig rig(provider);
            rig.fake.addFile("f1", File{hundredBytes(), "A"});
            // The first read stores sig-1.
            ASSERT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
            if (row.expireLinks) rig.fake.expireDownloadLinks();
            // Scripted only after the first read, which has to succeed in order to store a link.
            rig.fake.server().script("GET", rig.fake.downloadPath("f1"), row.answers);
            EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), row.outcome);
            EXPECT_EQ(linkFetchesSeen(rig), row.fetches);
            // Returns the route to the fake's own answers, so the last read shows which link was
            // left in the cache.
            rig.fake.server().script("GET", rig.fake.downloadPath("f1"), {});
            const size_t from = rig.fake.requests().size();
            EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
            // The total must not have grown: the last read uses a cached link, even in the rows
            // where that link was itself refused a moment ago.
            EXPECT_EQ(linkFetchesSeen(rig), row.fetches);
            const std::vector<std::string> lines = readRequestLines(rig, from);
            // With a cached link a read makes three requests: look-up, bytes, look-up. The bytes
            // are therefore the middle line.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_TRUE(lines[1].ends_with(std::string("sig=") + row.cachedAfter)) << lines[1];
        }
    }
}

TEST(CloudRangedReadTest, TwoMissesBothFetchAndTheLaterStoreWins) {
    for (const CloudProviderKind provider : {kOneDrive, kYandex}) {
        SCOPED_TRACE(cloudProviderRawValue(provider));
        StandardClientRig rig(provider);
        rig.fake.addFile("f1", File{hundredBytes(), "A"});
        // The first fetch is held until the second read has stored its link.
        std::promise<void> firstArrived;
        std::promise<void> release;
        // A shared future can be copied, so the hook below can hold one of its own.
        std::shared_future<void> released = release.get_future().share();
        // Holds back the first link fetch alone. The second passes straight through, which is what
        // lets the later read overtake the earlier one.
        rig.fake.beforeLinkFetch([&firstArrived, released](size_t number) {
            if (number != 1) return;
            firstArrived.set_value();
            released.wait();
        });
        std::thread slow(
            [&rig] { EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10))); });
        // Without this wait the main thread's read could fetch first, and the held request would
        // be its own, with nobody left to release it.
        firstArrived.get_future().wait();
        // Finds no stored link, since the first fetch is still held, and so fetches another. It
        // could not return if the client kept a lock during the fetch that this read needs as
        // well.
        EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
        // Comes after the second read has finished, so the slow read is certain to store its link
        // last.
        release.set_value();
        slow.join();
        EXPECT_EQ(linkFetchesSeen(rig), 2u);
        const size_t from = rig.fake.requests().size();
        EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
        const std::vector<std::string> lines = readRequestLines(rig, from);
        ASSERT_EQ(lines.size(), 3u);
        // The slow read fetched first but stored last, so its sig-1 has replaced the sig-2 of the
        // faster one.
        EXPECT_TRUE(lines[1].ends_with("sig=sig-1")) << lines[1];
    }
}

// Yandex Disk's link route is its own, so scripting it leaves the metadata alone.
TEST(CloudRangedReadTest, DownloadURLAnswersThatFailTheRead) {
    // The answer must be a JSON object whose href is a string that forms a URL. As with metadata,
    // an array is reported as httpStatus(200) and text that does not parse as an error of another
    // domain.
    const struct {
        const char* name;
        FakeHTTPAnswer answer;
        ReadOutcome outcome;
    } rows[] = {
        {"404", FakeHTTPAnswer(404, {}, "{}"), CloudAccessError::httpStatus(404)},
        {"an array", FakeHTTPAnswer(200, {}, "[]"), CloudAccessError::httpStatus(200)},
        {"no JSON", FakeHTTPAnswer(200, {}, "<html>"), ReadOtherError{"NSCocoaErrorDomain"}},
        {"no href", FakeHTTPAnswer(200, {}, R"({"method":"GET"})"), CloudAccessError::invalidHTTPResponse()},
        {"a number", FakeHTTPAnswer(200, {}, R"({"href":7})"), CloudAccessError::invalidHTTPResponse()},
        {"no URL", FakeHTTPAnswer(200, {}, R"({"href":"not a url"})"), CloudAccessError::invalidHTTPResponse()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandardClientRig rig(kYandex);
        rig.fake.addFile("f1", File{hundredBytes(), "A"});
        // A stale entry stays when the fetch that would replace it fails.
        ASSERT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
        // The link from the first read is now too old, so this read has to ask the link route and
        // meets the scripted answer.
        rig.clock.current = 3000;
        rig.fake.server().script("GET", "/v1/disk/resources/download", {row.answer});
        EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), row.outcome);
        // Turning the clock back by one makes the stored link young enough again. If the failed
        // fetch had removed it, this read would ask the link route, which still gives the bad
        // answer.
        rig.clock.current = 2999;
        const size_t from = rig.fake.requests().size();
        EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
        const std::vector<std::string> lines = readRequestLines(rig, from);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].ends_with("sig=sig-1")) << lines[1];
    }
}

// Download URLs are credentials: what a failure says names their host at most.
TEST(CloudRangedReadTest, DownloadURLsStayOutOfErrors) {
    StandardClientRig rig(kOneDrive);
    rig.fake.addFile("f1", File{hundredBytes(), "A"});
    // The port is a closed one, so the connection fails and the error arises while the client is
    // handling this very address.
    const std::string secret =
        "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/private-path/f1?sig=SECRET-SIGNATURE";
    // OneDrive serves metadata and link from the same path, so the two answers are given in turn:
    // the first passes the look-up, the second hands out the link.
    rig.fake.server().script(
        "GET", "/v1.0/me/drive/items/f1",
        {FakeHTTPAnswer(200, {}, R"({"size":100,"eTag":"A"})"),
         FakeHTTPAnswer(200, {}, nlohmann::json{{"@microsoft.graph.downloadUrl", secret}}.dump())});
    std::string text;
    try {
        rig.client->cloudRead("f1", "A", 100, 0, 10, {});
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        // Gathers both texts an error offers, since the address could surface in either.
        text = error.description() + " " + error.errorDomain();
    }
    // Shows that an error was caught at all; the searches below would also succeed on an empty
    // text.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("private-path"), std::string::npos) << text;
}

TEST(CloudRangedReadTest, ClosingForgetsTheDownloadURLs) {
    StandardClientRig rig(kOneDrive);
    rig.fake.addFile("f1", File{hundredBytes(), "A"});
    ASSERT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(hundredBytes().substr(0, 10)));
    rig.client->close();
    // The read would have succeeded a moment ago with the stored link, so the refusal comes from
    // closing.
    EXPECT_EQ(readOutcome(rig, "f1", "A", 100, 0, 10), ReadOutcome(CloudAccessError::closed()));
    // These are the four requests of the first read: look-up, link, bytes and look-up. The read
    // after closing added none.
    EXPECT_EQ(rig.fake.requests().size(), 4u);
}

}  // namespace
}  // namespace tessarine
