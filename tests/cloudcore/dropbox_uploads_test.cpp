/*
 * Drives a Dropbox client against the loopback fake and checks both what the client returns and
 * which requests the fake recorded. A file of up to one 8388608-byte chunk is expected as a single
 * upload, a longer one as a session: a start, appends where needed, and a finish. Cases steer this
 * by scripting the fake's answers, or by wrapping the transport to alter a request, hide progress
 * totals or request a stop between chunks. Recorded requests pile up during a test, so tables
 * compare counts taken before and after a call.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/errors/cancellation_error.h"
#include "tests/cloudcore/dropbox_test_fixture.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::dropboxFailure;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using Kind = CloudAccessError::Kind;

// The size at which the expected route changes: a file of exactly this many bytes still goes up in
// one request, and one more byte makes it a session.
constexpr uint64_t kDropboxChunk = 8388608;
const char* const kDropboxUploadRoute = "/2/files/upload";
const char* const kDropboxStartRoute = "/2/files/upload_session/start";
const char* const kDropboxAppendRoute = "/2/files/upload_session/append_v2";
const char* const kDropboxFinishRoute = "/2/files/upload_session/finish";

// Reports each byte count as if the transport knew no expected length.
class DropboxUnknownLengthTransport final : public CloudHTTPExecuting {
public:
    explicit DropboxUnknownLengthTransport(std::shared_ptr<CloudHTTPExecuting> inner) : inner_(std::move(inner)) {}
    using CloudHTTPExecuting::data;
    using CloudHTTPExecuting::upload;
    // Data calls pass through unchanged; only uploads are observed or altered.
    CloudHTTPResult data(const CloudHTTPRequest& request, std::stop_token stop) override {
        return inner_->data(request, std::move(stop));
    }
    CloudHTTPResult data(const CloudHTTPRequest& request, bool retry, std::stop_token stop) override {
        return inner_->data(request, retry, std::move(stop));
    }
    CloudHTTPResult upload(const CloudHTTPRequest& request, const CloudBytes& body, const CloudProgress& progress,
                           std::stop_token stop) override {
        // The request arrives const, so the hook gets a copy to edit. What the client holds, its
        // own idea of the offset included, stays as it was.
        CloudHTTPRequest sent = request;
        // An unset hook is skipped, so the class also serves tests that need only the hidden
        // totals.
        if (beforeUpload) beforeUpload(sent);
        // If the inner upload throws, afterUpload does not run, so a count kept there covers
        // answered requests only.
        const CloudHTTPResult result = inner_->upload(sent, body, unknown(progress), stop);
        if (afterUpload) afterUpload();
        return result;
    }
    // Uploads straight from a file run neither hook; only their progress totals are hidden.
    CloudHTTPResult upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                           const CloudProgress& progress, std::stop_token stop) override {
        return inner_->upload(request, file, unknown(progress), std::move(stop));
    }
    void close() override { inner_->close(); }

    // Run before every chunk's request and after its answer.
    std::function<void(CloudHTTPRequest&)> beforeUpload;
    std::function<void()> afterUpload;

private:
    // The lambda keeps its own copy of the callback. A report of (1000, 16777217) is passed on as
    // (1000, 0), which leaves the client to supply the total.
    static CloudProgress unknown(const CloudProgress& progress) {
        return [progress](int64_t sent, int64_t) { progress(sent, 0); };
    }
    std::shared_ptr<CloudHTTPExecuting> inner_;
};

// GoogleTest builds the fixture anew for each test, so reports and the fake's records start fresh
// there. Within a test the records grow from call to call, while the reports are cleared by
// progress().
struct DropboxUploadsTest : testing::DropboxClientFixture {
    testing::TemporaryFolder folder;
    std::vector<std::pair<int64_t, int64_t>> reports;

    // Writes pseudo-random bytes seeded by the size alone: files of one size hold the same bytes
    // whatever their names, and a failing run can be repeated with the same content. The stream
    // closes as the function returns, so the caller finds the whole file on disk.
    std::string local(const std::string& name, uint64_t size) {
        const std::string path = folder.file(name);
        std::ofstream out(path, std::ios::binary);
        std::string block(65536, '\0');
        uint32_t state = uint32_t(size) * 2654435761u + 1;
        // The counter advances by whole blocks while the write is cut to what remains: 8388609
        // bytes are 128 full blocks and then 1 byte. Size 0 skips the loop, and opening the stream
        // has already created the empty file.
        for (uint64_t written = 0; written < size; written += block.size()) {
            // The state runs on from one block to the next, so chunks differ from each other and a
            // swapped or repeated chunk would show in the content hash.
            for (char& c : block) c = char((state = state * 1103515245u + 12345u) >> 24);
            out.write(block.data(), std::streamsize(std::min<uint64_t>(block.size(), size - written)));
        }
        return path;
    }
    // Clears the earlier reports as it makes the callback, so it is called afresh for each upload
    // whose reports are checked. The callback holds the fixture's address and must not outlive it.
    CloudProgress progress() {
        reports.clear();
        return [this](int64_t done, int64_t total) { reports.emplace_back(done, total); };
    }
    // Counts through the arguments the fake recorded, over the whole test so far; subtract an
    // earlier count to get the requests of one call.
    size_t sentTo(const char* route) const { return fake.contentArguments(route).size(); }
    // Keeps the order in which the fake lists the requests; the tests take back() as the latest
    // one.
    std::vector<FakeHTTPRequest> requestsTo(const char* route) {
        std::vector<FakeHTTPRequest> found;
        for (FakeHTTPRequest& request : fake.content().requests()) {
            if (request.path == route) found.push_back(std::move(request));
        }
        return found;
    }
    // Rises, stays below the size until the last report, which is the size of the size.
    void expectProgressTo(uint64_t size) const {
        // Fatal, because back() below must not be read on an empty vector. It leaves only this
        // helper, not the calling test.
        ASSERT_FALSE(reports.empty());
        for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
        // The full count may appear only once, at the very end. For size 0 the bound becomes 1, so
        // that an early count of 0 is still accepted.
        for (size_t i = 0; i + 1 < reports.size(); ++i)
            EXPECT_LT(uint64_t(reports[i].first), std::max<uint64_t>(size, 1));
        EXPECT_EQ(reports.back(), (std::pair<int64_t, int64_t>(int64_t(size), int64_t(size))));
        // The total must be the file's size from the first report on, even when the transport
        // passes on 0.
        for (const auto& report : reports) EXPECT_EQ(report.second, int64_t(size));
    }
};

// Each row gives the requests expected for one size. With 16777217 bytes, the start takes the
// first chunk, one append goes to offset 8388608, and the finish brings the last byte at 16777216.
// With exactly 16777216 there is no append: the finish itself carries the whole second chunk.
TEST_F(DropboxUploadsTest, SingleRequestsAndSessionsByTheSize) {
    const struct {
        uint64_t size;
        size_t uploads;
        std::vector<uint64_t> appendOffsets;
        std::optional<uint64_t> finishOffset;
    } rows[] = {
        {0, 1, {}, {}},
        {5, 1, {}, {}},
        {kDropboxChunk, 1, {}, {}},
        {kDropboxChunk + 1, 0, {}, kDropboxChunk},
        {2 * kDropboxChunk, 0, {}, kDropboxChunk},
        {2 * kDropboxChunk + 1, 0, {kDropboxChunk}, 2 * kDropboxChunk},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        const std::string name = "file-" + std::to_string(row.size);
        const std::string path = local(name, row.size);
        // Earlier rows have left their requests in the fake, so the counts are taken before the
        // call and subtracted after it.
        const auto before =
            std::make_tuple(sentTo(kDropboxUploadRoute), requestsTo(kDropboxStartRoute).size(),
                            requestsTo(kDropboxAppendRoute).size(), requestsTo(kDropboxFinishRoute).size());
        const CloudProviderItem item =
            client.uploadFile(path, "/", name, CloudConflictPolicy::fail, "c", std::nullopt, progress(), {});
        const nlohmann::json stored = fake.entry("/" + name);
        // The expected hash comes from command-line tools reading the local file, so it is not
        // enough for the client and the fake to agree with each other.
        EXPECT_EQ(stored["content_hash"], testing::dropboxContentHashOracle(path));
        EXPECT_EQ(stored["size"], row.size);
        EXPECT_EQ(item.id, stored["id"]);
        EXPECT_EQ(item.size, row.size);
        EXPECT_EQ(item.checksum, stored["content_hash"]);
        EXPECT_EQ(sentTo(kDropboxUploadRoute) - std::get<0>(before), row.uploads);
        const auto starts = requestsTo(kDropboxStartRoute);
        const auto appends = requestsTo(kDropboxAppendRoute);
        const auto finishes = requestsTo(kDropboxFinishRoute);
        // A finish offset in the row stands for a session; without one, the file must have gone up
        // whole.
        const bool session = row.finishOffset.has_value();
        // These three checks are fatal because back() and the indexing below need the requests to
        // exist.
        ASSERT_EQ(starts.size() - std::get<1>(before), session ? 1u : 0u);
        ASSERT_EQ(appends.size() - std::get<2>(before), row.appendOffsets.size());
        ASSERT_EQ(finishes.size() - std::get<3>(before), session ? 1u : 0u);
        if (session) {
            // The start already carries the first full chunk, which is why the next request is at
            // offset 8388608 and not at 0.
            EXPECT_EQ(starts.back().body.size(), kDropboxChunk);
            EXPECT_EQ(nlohmann::json::parse(*starts.back().header("Dropbox-API-Arg")),
                      (nlohmann::json{{"close", false}}));
            const nlohmann::json finish = nlohmann::json::parse(*finishes.back().header("Dropbox-API-Arg"));
            EXPECT_EQ(finish["cursor"]["offset"], *row.finishOffset);
            // The finish brings whatever remains: 1 byte for a file of 8388609, but a full chunk
            // for one of 16777216.
            EXPECT_EQ(finishes.back().body.size(), row.size - *row.finishOffset);
            // Compared as a whole object, so an extra key fails too. No date was passed, hence
            // client_modified must be absent here.
            EXPECT_EQ(finish["commit"], (nlohmann::json{{"path", "/" + name},
                                                        {"mode", {{".tag", "add"}}},
                                                        {"autorename", false},
                                                        {"mute", true},
                                                        {"strict_conflict", true}}));
            for (size_t i = 0; i < row.appendOffsets.size(); ++i) {
                // This row's appends are the last ones in the list, so the index counts from the
                // end.
                const FakeHTTPRequest& append = appends[appends.size() - row.appendOffsets.size() + i];
                const nlohmann::json argument = nlohmann::json::parse(*append.header("Dropbox-API-Arg"));
                EXPECT_EQ(argument["cursor"]["offset"], row.appendOffsets[i]);
                // Append and finish must name the same session, or the pieces would not end up in
                // one file.
                EXPECT_EQ(argument["cursor"]["session_id"], finish["cursor"]["session_id"]);
                EXPECT_EQ(argument["close"], false);
                EXPECT_EQ(append.body.size(), kDropboxChunk);
            }
        } else {
            // Copied and not bound by reference, because the vector it comes from is a temporary
            // that is gone after this statement.
            const FakeHTTPRequest upload = requestsTo(kDropboxUploadRoute).back();
            EXPECT_EQ(upload.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(upload.body.size(), row.size);
        }
        expectProgressTo(row.size);
    }
}

TEST_F(DropboxUploadsTest, AnEmptyFileShowsItsCountsOnlyWithTheAnswer) {
    const std::string path = local("empty", 0);
    std::vector<size_t> sentAtReport;
    client.uploadFile(path, "/", "empty", CloudConflictPolicy::fail, "c", std::nullopt,
                      [&](int64_t done, int64_t total) {
                          reports.emplace_back(done, total);
                          // Notes how many uploads the fake had received at the moment of the
                          // report, which ties each report to a point before or after the request.
                          sentAtReport.push_back(sentTo(kDropboxUploadRoute));
                      },
                      {});
    // The total of 0 is announced before anything is sent; no count moves until the answer.
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 0}}));
    EXPECT_EQ(sentAtReport, (std::vector<size_t>{0, 1}));
}

// Covers what is done when something already stands at the path. The same size and hash means no
// upload under either policy, and the standing file is returned. Otherwise fail ends in a
// collision and replace overwrites. At a free path, fail sends mode "add" and replace sends
// "overwrite".
TEST_F(DropboxUploadsTest, TheSameContentAndTheModes) {
    const std::string path = local("local", 1000);
    const std::string hash = testing::dropboxContentHashOracle(path);
    // The entry "same" gets its hash in upper case and must still match, so the comparison of
    // hashes has to ignore case.
    std::string upper = hash;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    const auto standing = [](const std::string& name, uint64_t size, const std::string& contentHash) {
        return nlohmann::json{{".tag", "file"},
                              {"id", "id:" + name},
                              {"name", name},
                              {"path_display", "/" + name},
                              {"rev", "r-" + name},
                              {"size", size},
                              {"content_hash", contentHash}};
    };
    // "longer" has the right hash but a size of 1001, and "other" the right size but another hash:
    // neither match alone makes the content the same.
    fake.addEntries("", {standing("same", 1000, upper), standing("longer", 1001, hash),
                         standing("other", 1000, std::string(64, '0')), standing("nohash", 1000, "")});
    fake.addFolder("/folder");
    const struct {
        const char* name;
        CloudConflictPolicy policy;
        std::optional<Kind> failure;
        const char* mode;  // nullptr: nothing uploaded
    } rows[] = {
        {"same", CloudConflictPolicy::fail, std::nullopt, nullptr},
        {"same", CloudConflictPolicy::replace, std::nullopt, nullptr},
        {"longer", CloudConflictPolicy::fail, Kind::filenameCollision, nullptr},
        {"other", CloudConflictPolicy::fail, Kind::filenameCollision, nullptr},
        {"folder", CloudConflictPolicy::fail, Kind::filenameCollision, nullptr},
        {"longer", CloudConflictPolicy::replace, std::nullopt, "overwrite"},
        {"nohash", CloudConflictPolicy::replace, std::nullopt, "overwrite"},
        {"new-fail", CloudConflictPolicy::fail, std::nullopt, "add"},
        {"new-replace", CloudConflictPolicy::replace, std::nullopt, "overwrite"},
    };
    // The order of the rows matters: replacing "longer" leaves the local content at that path, so
    // its fail row has to run first to meet a collision.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.policy == CloudConflictPolicy::fail ? " fail" : " replace"));
        const size_t uploads = sentTo(kDropboxUploadRoute);
        std::optional<CloudProviderItem> item;
        EXPECT_EQ(dropboxFailure([&] {
                      // The folder is given as an empty string here and as "/" in other tests;
                      // both put the file at the root, as the lookup of "/" plus the name below
                      // shows.
                      item = client.uploadFile(path, "", row.name, row.policy, "c", std::nullopt, progress(), {});
                  }),
                  row.failure);
        EXPECT_EQ(sentTo(kDropboxUploadRoute) - uploads, row.mode ? 1u : 0u);
        // A refused upload returns no item, and its reports never reach the full size, so the
        // checks below do not apply.
        if (row.failure) continue;
        expectProgressTo(1000);
        if (!row.mode) {
            EXPECT_EQ(item->id, std::string("id:") + row.name) << "the file standing there";
            EXPECT_EQ(reports.size(), 2u) << "the total, then complete";
            continue;
        }
        EXPECT_EQ(fake.contentArguments(kDropboxUploadRoute).back()["mode"], (nlohmann::json{{".tag", row.mode}}));
        EXPECT_EQ(fake.entry(std::string("/") + row.name)["content_hash"], hash);
    }
}

// A conflict on the request that commits the file makes the client look at the path again. If the
// same content now stands there, the upload counts as done and that item is returned; other
// content is a collision. Both sizes are needed because the commit is the single upload for 1000
// bytes and the finish for 8388609.
TEST_F(DropboxUploadsTest, ConflictAnswersCountOnlyForTheSameContent) {
    const uint64_t sizes[] = {1000, kDropboxChunk + 1};
    for (const uint64_t size : sizes) {
        const std::string path = local("c" + std::to_string(size), size);
        const nlohmann::json same = {{".tag", "file"},
                                     {"id", "id:same"},
                                     {"name", "x"},
                                     {"path_display", "/x"},
                                     {"rev", "r9"},
                                     {"size", size},
                                     {"content_hash", testing::dropboxContentHashOracle(path)}};
        nlohmann::json other = same;
        other["content_hash"] = std::string(64, 'f');
        const char* route = size > kDropboxChunk ? kDropboxFinishRoute : kDropboxUploadRoute;
        const FakeHTTPAnswer conflict{409,
                                      {{"Content-Type", "application/json"}},
                                      R"({"error_summary":"path/conflict/file/","error":{".tag":"path"}})"};
        const FakeHTTPAnswer notFound{
            409,
            {{"Content-Type", "application/json"}},
            R"({"error_summary":"path/not_found/","error":{".tag":"path","path":{".tag":"not_found"}}})"};
        const struct {
            nlohmann::json found;
            std::optional<Kind> failure;
        } rows[] = {{same, std::nullopt}, {other, Kind::filenameCollision}};
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(size) + " " + row.found.dump());
            fake.content().script("POST", route, {conflict});
            // Two answers in order: the lookup before the upload finds nothing, so the upload goes
            // ahead, and the lookup after the conflict finds the row's entry.
            fake.api().script("POST", "/2/files/get_metadata", {notFound, FakeHTTPAnswer{200, {}, row.found.dump()}});
            std::optional<CloudProviderItem> item;
            EXPECT_EQ(dropboxFailure([&] {
                          item = client.uploadFile(path, "/", "x", CloudConflictPolicy::fail, "c", std::nullopt,
                                                   progress(), {});
                      }),
                      row.failure);
            if (!row.failure) {
                EXPECT_EQ(item->id, "id:same");
                expectProgressTo(size);
            }
            // Empties both scripts, so that no answer left from this row is given to the next one.
            fake.api().script("POST", "/2/files/get_metadata", {});
            fake.content().script("POST", route, {});
        }
    }
}

// Start and append do not commit a file, so their conflict is reported at once, without a second
// lookup at the path.
TEST_F(DropboxUploadsTest, ConflictsOfStartAndAppendAreNotProbed) {
    // The size has to exceed two chunks, or the session would have no append to refuse.
    const std::string path = local("big", 2 * kDropboxChunk + 1);
    const FakeHTTPAnswer conflict{409, {}, R"({"error_summary":"path/conflict/","error":{".tag":"path"}})"};
    for (const char* route : {kDropboxStartRoute, kDropboxAppendRoute}) {
        SCOPED_TRACE(route);
        fake.content().script("POST", route, {conflict});
        // Counts all requests to the API host and not just lookups, so an extra call of another
        // kind would fail the check as well.
        const size_t probes = fake.api().requests().size();
        const size_t finishes = requestsTo(kDropboxFinishRoute).size();
        EXPECT_EQ(dropboxFailure([&] {
                      client.uploadFile(path, "/", "big", CloudConflictPolicy::fail, "c", std::nullopt, progress(), {});
                  }),
                  Kind::filenameCollision);
        EXPECT_EQ(fake.api().requests().size() - probes, 1u) << "only the probe before the upload";
        EXPECT_EQ(requestsTo(kDropboxFinishRoute).size(), finishes);
        fake.content().script("POST", route, {});
    }
}

// A success status with an unusable body is an invalid response: no session ID, a number in its
// place, or no file details at the end. Status 500 or 429 is reported as an HTTP status failure
// instead.
TEST_F(DropboxUploadsTest, BadSessionAnswers) {
    const std::string path = local("big", kDropboxChunk + 1);
    const struct {
        const char* route;
        FakeHTTPAnswer answer;
        Kind kind;
    } rows[] = {
        {kDropboxStartRoute, FakeHTTPAnswer{200, {}, "{}"}, Kind::invalidHTTPResponse},
        {kDropboxStartRoute, FakeHTTPAnswer{200, {}, R"({"session_id":7})"}, Kind::invalidHTTPResponse},
        {kDropboxStartRoute, FakeHTTPAnswer{500, {}, "{}"}, Kind::httpStatus},
        {kDropboxFinishRoute, FakeHTTPAnswer{200, {}, "{}"}, Kind::invalidHTTPResponse},
        {kDropboxFinishRoute, FakeHTTPAnswer{429, {}, "{}"}, Kind::httpStatus},
        {kDropboxUploadRoute, FakeHTTPAnswer{200, {}, "{}"}, Kind::invalidHTTPResponse},
    };
    const std::string small = local("small", 10);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.answer.body);
        fake.content().script("POST", row.route, {row.answer});
        // Only a file within one chunk reaches the single-upload route; the others need the file
        // of 8388609 bytes to open a session.
        const std::string& file = std::string(row.route) == kDropboxUploadRoute ? small : path;
        EXPECT_EQ(dropboxFailure([&] {
                      client.uploadFile(file, "/", "bad", CloudConflictPolicy::replace, "c", std::nullopt, progress(),
                                        {});
                  }),
                  row.kind);
        fake.content().script("POST", row.route, {});
    }
    // A session the fake does not know is refused with a 409, which no content at the path explains.
    fake.content().script("POST", kDropboxStartRoute, {FakeHTTPAnswer{200, {}, R"({"session_id":"unknown"})"}});
    // The scripted start never reaches the fake's own session handling, so the refusal comes with
    // the finish, the next request for a file of 8388609 bytes.
    EXPECT_EQ(dropboxFailure([&] {
                  client.uploadFile(path, "/", "bad", CloudConflictPolicy::replace, "c", std::nullopt, progress(), {});
              }),
              Kind::filenameCollision);
}

// Moves the append's offset back by one, from 8388608 to 8388607, on its way to the fake. The
// refusal must end the upload there: no second append, no finish and nothing stored.
TEST_F(DropboxUploadsTest, AnAppendTheFakeFindsAtAWrongOffsetEndsTheSession) {
    const auto shifting = std::make_shared<DropboxUnknownLengthTransport>(http);
    shifting->beforeUpload = [](CloudHTTPRequest& request) {
        // Start and finish pass unaltered. The URL is matched by its ending, since it begins with
        // the fake's own base address.
        if (!request.url.ends_with(kDropboxAppendRoute)) return;
        // Bound by reference, so that the new value lands in the request about to be sent.
        for (auto& [name, value] : request.headers) {
            if (name != "Dropbox-API-Arg") continue;
            nlohmann::json argument = nlohmann::json::parse(value);
            argument["cursor"]["offset"] = argument["cursor"]["offset"].get<uint64_t>() - 1;
            value = argument.dump();
        }
    };
    DropboxAPIClient shifted(FakeDropbox::kAccountID, FakeDropbox::kAppKey, tokens, shifting, fake.settings().endpoints,
                             clock);
    const std::string path = local("big", 2 * kDropboxChunk + 1);
    EXPECT_EQ(dropboxFailure([&] {
                  shifted.uploadFile(path, "/", "big", CloudConflictPolicy::fail, "c", std::nullopt, progress(), {});
              }),
              Kind::filenameCollision);
    EXPECT_EQ(requestsTo(kDropboxAppendRoute).size(), 1u);
    EXPECT_TRUE(requestsTo(kDropboxFinishRoute).empty());
    EXPECT_TRUE(fake.entry("/big").is_null());
}

TEST_F(DropboxUploadsTest, DatesAndNamesInTheArgumentHeader) {
    // 2024-05-01T10:20:30.75Z on the reference date's scale.
    const CloudDate date = 1714558830.75 - kCloudReferenceDateOffset;
    // The timestamp is 20 characters long; the cut drops the newline that date prints after it.
    const std::string expected = testing::run("date -u -d @1714558830 +%Y-%m-%dT%H:%M:%SZ").substr(0, 20);
    const std::string small = local("small", 10);
    const std::string big = local("big", kDropboxChunk + 1);
    client.uploadFile(small, "/", "caf\xc3\xa9.txt", CloudConflictPolicy::fail, "c", date, progress(), {});
    client.uploadFile(big, "/", "big", CloudConflictPolicy::fail, "c", date, progress(), {});
    client.uploadFile(small, "/", "undated", CloudConflictPolicy::fail, "c", std::nullopt, progress(), {});
    const auto uploads = requestsTo(kDropboxUploadRoute);
    // Two, not three: the larger file goes through a session, and its date is checked in the
    // finish's commit below.
    ASSERT_EQ(uploads.size(), 2u);
    const std::string header = *uploads[0].header("Dropbox-API-Arg");
    EXPECT_NE(header.find(R"(caf\u00e9.txt)"), std::string::npos) << header;
    // The header has to stay ASCII, so the two UTF-8 bytes of the accented letter must appear as a
    // JSON escape and not raw. The next check but one shows that the fake reads the original name
    // back.
    EXPECT_EQ(header.find("\xc3"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(header)["client_modified"], expected);
    EXPECT_EQ(fake.entry("/caf\xc3\xa9.txt")["name"], "caf\xc3\xa9.txt");
    EXPECT_EQ(nlohmann::json::parse(
                  *requestsTo(kDropboxFinishRoute).back().header("Dropbox-API-Arg"))["commit"]["client_modified"],
              expected);
    // Without a date the key is left out altogether, not sent as null.
    EXPECT_FALSE(nlohmann::json::parse(*uploads[1].header("Dropbox-API-Arg")).contains("client_modified"));
}

// Runs one single upload and one session over the wrapper that reports every total as 0. The
// client's reports must still carry the file's size, and in the session the counts must keep
// rising from chunk to chunk.
TEST_F(DropboxUploadsTest, ProgressWithoutAnExpectedLength) {
    const auto unknown = std::make_shared<DropboxUnknownLengthTransport>(http);
    DropboxAPIClient blind(FakeDropbox::kAccountID, FakeDropbox::kAppKey, tokens, unknown, fake.settings().endpoints,
                           clock);
    for (const uint64_t size : {uint64_t(1000), 2 * kDropboxChunk + 1}) {
        SCOPED_TRACE(size);
        const std::string name = "blind-" + std::to_string(size);
        blind.uploadFile(local(name, size), "/", name, CloudConflictPolicy::fail, "c", std::nullopt, progress(), {});
        expectProgressTo(size);
        // Two reports could be just the opening and the final one; a third must come from the
        // transfer itself.
        EXPECT_GT(reports.size(), 2u) << "the transport's reports came through";
    }
}

// The file takes four requests: start, two appends, finish. A stop after the first answer must
// leave no append, and one after the second exactly one. Neither case may reach the finish, so
// nothing is stored at the path.
TEST_F(DropboxUploadsTest, AStopEndsTheSessionBeforeItsNextRequest) {
    const auto stopping = std::make_shared<DropboxUnknownLengthTransport>(http);
    DropboxAPIClient stoppable(FakeDropbox::kAccountID, FakeDropbox::kAppKey, tokens, stopping,
                               fake.settings().endpoints, clock);
    const std::string path = local("big", 3 * kDropboxChunk + 1);
    const struct {
        size_t stopAfter;  // chunk answers
        size_t appends;
    } rows[] = {{1, 0}, {2, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stopAfter);
        std::stop_source source;
        size_t answered = 0;
        // The stop comes once the answer is in, so it cannot interrupt that transfer; the client
        // has to notice it before sending the next request. The hook refers to this row's locals
        // and is therefore set again for each row.
        stopping->afterUpload = [&] {
            if (++answered == row.stopAfter) source.request_stop();
        };
        const size_t appends = requestsTo(kDropboxAppendRoute).size();
        const size_t finishes = requestsTo(kDropboxFinishRoute).size();
        EXPECT_THROW(stoppable.uploadFile(path, "/", "big", CloudConflictPolicy::replace, "c", std::nullopt, progress(),
                                          source.get_token()),
                     CancellationError);
        EXPECT_EQ(requestsTo(kDropboxAppendRoute).size() - appends, row.appends);
        EXPECT_EQ(requestsTo(kDropboxFinishRoute).size(), finishes);
    }
    EXPECT_TRUE(fake.entry("/big").is_null());
}

}  // namespace
}  // namespace tessarine
