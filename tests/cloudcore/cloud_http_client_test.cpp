/*
 * Tests the retry, stop and close rules of CloudHTTPClient by replacing its operations with
 * lambdas, so no network is used and no time passes. ScriptedClient hands out one prepared answer
 * per attempt and writes down each wait, so a test compares the attempts and waits with what it
 * expects. The last test supplies an execute handler but no upload or download handler, and checks
 * how the client builds both from execute.
 */
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_http_client.h"

namespace tessarine {
namespace {

// One scripted answer of execute: a response, or a transport failure code.
using ScriptedAnswer = std::variant<CloudHTTPResponse, int>;

CloudHTTPResponse answer(int status, CloudHTTPHeaders headers = {}) { return {status, std::move(headers), -1}; }

// A client whose execute plays a script and whose sleep records the waits.
struct ScriptedClient {
    std::deque<ScriptedAnswer> script;
    int executed = 0;
    int closes = 0;
    std::vector<double> waits;
    std::function<void()> duringSleep;
    // The handlers hold this, so the object must stay where it was made and must not be copied or
    // moved. The client comes last so that the fields its handlers use are ready before it and
    // outlive it.
    CloudHTTPClient client{
        CloudHTTPOperations{.execute =
                                [this](const CloudHTTPRequest&, std::stop_token) {
                                    ++executed;
                                    // An attempt beyond the script fails with an exception the
                                    // tests do not expect, so one retry too many can't pass
                                    // unseen.
                                    if (script.empty()) throw std::logic_error("no answer left");
                                    const ScriptedAnswer next = script.front();
                                    script.pop_front();
                                    // An int in the script plays a transport failure with that
                                    // code; a response is returned with a fixed body.
                                    if (const int* code = std::get_if<int>(&next))
                                        throw CloudTransportError(*code, "failed", "");
                                    return CloudHTTPResult{CloudBytes{'o', 'k'}, std::get<CloudHTTPResponse>(next)};
                                },
                            .sleep =
                                [this](double seconds, std::stop_token stop) {
                                    // The order matters: the wait is recorded first, then the hook
                                    // may stop or close the client, and only then is the stop
                                    // checked, so a stop made by the hook ends this same wait.
                                    waits.push_back(seconds);
                                    if (duringSleep) duringSleep();
                                    if (stop.stop_requested()) throw CancellationError();
                                },
                            .close = [this] { ++closes; }}};
};

const CloudHTTPRequest kRequest{"GET", "https://example.org/x", {}, std::nullopt, std::nullopt};

TEST(CloudHTTPClientRetryTest, StatusesAreRetriedWithTheirWaits) {
    // At most three attempts are made, with waits of 2 and then 4 seconds. A Retry-After that is a
    // plain number replaces the wait, fractions included, but is capped at 5, so 120 waits 5. A
    // date, a negative number or a value with spaces around it falls back to 2. The header's name
    // matches in any case. When the attempts run out on a status, the last response is returned,
    // not thrown.
    const struct {
        const char* name;
        std::vector<ScriptedAnswer> script;
        std::vector<double> waits;
        int returned;
    } rows[] = {
        {"503 Retry-After 1", {answer(503, {{"retry-after", "1"}}), answer(200)}, {1}, 200},
        {"three 500", {answer(500), answer(500), answer(500)}, {2, 4}, 500},
        {"429 120", {answer(429, {{"Retry-After", "120"}}), answer(200)}, {5}, 200},
        {"HTTP date", {answer(429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), answer(204)}, {2}, 204},
        {"negative", {answer(503, {{"Retry-After", "-1"}}), answer(200)}, {2}, 200},
        {"leading space", {answer(503, {{"Retry-After", " 1"}}), answer(200)}, {2}, 200},
        {"trailing space", {answer(503, {{"Retry-After", "1 "}}), answer(200)}, {2}, 200},
        {"fraction", {answer(503, {{"Retry-After", "0.25"}}), answer(200)}, {0.25}, 200},
        {"404 at once", {answer(404)}, {}, 404},
        {"timed out twice", {-1001, -1001, answer(200)}, {2, 4}, 200},
        {"each transient code", {-1003, -1009, answer(200)}, {2, 4}, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedClient scripted;
        scripted.script.assign(row.script.begin(), row.script.end());
        const CloudHTTPResult result = scripted.client.data(kRequest, std::stop_token());
        EXPECT_EQ(result.response.status, row.returned);
        EXPECT_EQ(scripted.waits, row.waits);
        // The whole script must be used up: fewer attempts would mean that a retry was missed.
        EXPECT_EQ(scripted.executed, int(row.script.size()));
    }
}

TEST(CloudHTTPClientRetryTest, FailuresThatAreNotRetried) {
    {
        ScriptedClient scripted;
        scripted.script = {answer(429)};
        // With retries off even a 429 comes back at once, and the caller has to deal with it.
        EXPECT_EQ(scripted.client.data(kRequest, false, std::stop_token()).response.status, 429);
        EXPECT_TRUE(scripted.waits.empty());
    }
    for (int code : {-999, -1}) {
        ScriptedClient scripted;
        // The 200 is there to expose a retry: the call would then succeed and reach the failure
        // line.
        scripted.script = {code, answer(200)};
        try {
            scripted.client.data(kRequest, std::stop_token());
            ADD_FAILURE() << "no failure for " << code;
        } catch (const CloudTransportError& error) {
            EXPECT_EQ(error.errorCode(), code);
        }
        EXPECT_EQ(scripted.executed, 1);
    }
    ScriptedClient thrice;
    // Three transient failures use up the attempts, and the last error is thrown. There are only
    // two waits, because nothing follows the third attempt.
    thrice.script = {-1005, -1005, -1005};
    EXPECT_THROW(thrice.client.data(kRequest, std::stop_token()), CloudTransportError);
    EXPECT_EQ(thrice.waits, (std::vector<double>{2, 4}));
}

TEST(CloudHTTPClientRetryTest, StopDuringAWaitEndsWithoutAnotherAttempt) {
    std::stop_source source;
    ScriptedClient scripted;
    scripted.script = {answer(503), answer(200)};
    // The stop arrives in the middle of the first wait, with the 200 still queued; a single
    // execution shows that it was never fetched.
    scripted.duringSleep = [&] { source.request_stop(); };
    EXPECT_THROW(scripted.client.data(kRequest, source.get_token()), CancellationError);
    EXPECT_EQ(scripted.executed, 1);

    // Uses the token that was stopped above, so the stop is seen before the first attempt, for
    // uploads as well.
    ScriptedClient stoppedFirst;
    stoppedFirst.script = {answer(200)};
    EXPECT_THROW(stoppedFirst.client.data(kRequest, source.get_token()), CancellationError);
    EXPECT_THROW(stoppedFirst.client.upload(kRequest, CloudBytes{1}, nullptr, source.get_token()), CancellationError);
    EXPECT_EQ(stoppedFirst.executed, 0);
}

TEST(CloudHTTPClientRetryTest, CloseRunsItsHandlerOnceAndRefusesEverythingAfter) {
    ScriptedClient scripted;
    scripted.script = {answer(200)};
    scripted.client.close();
    // Closing twice is allowed, and the second call must not run the handler again.
    scripted.client.close();
    EXPECT_EQ(scripted.closes, 1);
    // The path does not exist, so getting the closed error shows that the client checks for
    // closing before it touches the file.
    const std::filesystem::path nowhere = "/nonexistent/cloud-client-test";
    // Covers the overloads of data, upload and download; a new one belongs here too, so that it
    // also refuses after close.
    const std::function<void()> calls[] = {
        [&] { scripted.client.data(kRequest, std::stop_token()); },
        [&] { scripted.client.data(kRequest, false, std::stop_token()); },
        [&] { scripted.client.upload(kRequest, nowhere, std::stop_token()); },
        [&] { scripted.client.upload(kRequest, nowhere, nullptr, std::stop_token()); },
        [&] { scripted.client.upload(kRequest, CloudBytes{1}, nullptr, std::stop_token()); },
        [&] { scripted.client.download(kRequest, nowhere, nullptr, std::stop_token()); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error, CloudAccessError::closed());
        }
    }
    EXPECT_EQ(scripted.executed, 0);
}

// The stop token is never used here, so the sleep returns normally and the retry loop itself has
// to notice the close before its next attempt. As close is called from within the sleep handler,
// the client must not hold a lock during the wait that close also needs.
TEST(CloudHTTPClientRetryTest, ACloseBetweenAttemptsEndsTheRetryLoop) {
    ScriptedClient scripted;
    scripted.script = {answer(500), answer(200)};
    scripted.duringSleep = [&] { scripted.client.close(); };
    EXPECT_THROW(scripted.client.data(kRequest, std::stop_token()), CloudAccessError);
    EXPECT_EQ(scripted.executed, 1);
}

TEST(CloudHTTPClientFallbackTest, UploadsAndDownloadsBuiltFromExecute) {
    // The process id keeps test programs that run at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("cloud-fallback-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Removes the folder on every way out of the test, including an exception.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};

    std::vector<CloudBytes> sentBodies;
    // The handler reads this by reference, so changing it later changes the next answer.
    int status = 200;
    CloudHTTPClient client{
        CloudHTTPOperations{.execute =
                                [&](const CloudHTTPRequest& request, std::stop_token) {
                                    sentBodies.push_back(request.body.value_or(CloudBytes{}));
                                    return CloudHTTPResult{CloudBytes{'b', 'o', 'd', 'y'}, answer(status)};
                                },
                            .sleep = [](double, std::stop_token) {},
                            .close = [] {}}};
    std::vector<std::pair<int64_t, int64_t>> progress;
    const CloudProgress record = [&](int64_t done, int64_t expected) { progress.emplace_back(done, expected); };

    const std::filesystem::path source = folder / "source";
    {
        std::FILE* file = std::fopen(source.c_str(), "wb");
        std::fputs("12345", file);
        std::fclose(file);
    }
    client.upload(kRequest, source, record, std::stop_token());
    client.upload(kRequest, CloudBytes{7, 8, 9}, record, std::stop_token());
    // The file's bytes reach execute as the request body, just as the in-memory bytes do.
    EXPECT_EQ(sentBodies, (std::vector<CloudBytes>{{'1', '2', '3', '4', '5'}, {7, 8, 9}}));
    // Built from execute, an upload reports progress once, with the full size as both numbers: 5
    // of 5, then 3 of 3.
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{5, 5}, {3, 3}}));
    // A source file that can't be read throws and is not sent as an empty body.
    EXPECT_THROW(client.upload(kRequest, folder / "missing", std::stop_token()), Error);

    progress.clear();
    const std::filesystem::path destination = folder / "download";
    EXPECT_EQ(client.download(kRequest, destination, record, std::stop_token()).status, 200);
    EXPECT_EQ(std::filesystem::file_size(destination), 4u);
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{4, 4}}));
    // Clears the first result, so the existence check below speaks only of the second download.
    std::filesystem::remove(destination);
    status = 404;
    // An error status is returned to the caller, but its body is not written to the destination
    // and no progress is reported, so the count stays at one.
    EXPECT_EQ(client.download(kRequest, destination, record, std::stop_token()).status, 404);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(progress.size(), 1u);
}

}  // namespace
}  // namespace tessarine
