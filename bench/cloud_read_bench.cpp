// Sequential 64 KiB and 1 MiB cloudReads of a 64 MiB file on each standard
// provider's loopback fake, every answer held 20 ms before its first byte,
// against one bare libcurl ranged GET of the same bytes per read, in the
// same run. Goals: Box at least 0.9 of the bare GET's throughput (one
// request per read); Google Drive, OneDrive and Yandex Disk at least 0.3
// (a metadata look-up on each side of the ranged GET).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_bare_cloud_get.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace {

using tessarine::CloudProviderKind;
using tessarine::testing::FakeCloudProvider;

// The 36 reads of one block size (3 rounds of 12) cover at most 36 MiB of this, so the modulo on
// the offsets never wraps at these sizes.
constexpr size_t kObjectBytes = size_t(64) << 20;
constexpr int kReadsPerRound = 12;
constexpr int kRounds = 3;
// With one request after another, a bare round of 12 reads waits at least 240 ms in total, so the
// cost of extra requests per read dominates the ratio.
constexpr auto kLatency = std::chrono::milliseconds(20);

struct Figures {
    // Starts larger than any real round, so the first std::min replaces it.
    double seconds = 1e300;
    bool correct = true;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ProviderRun {
    const char* name;
    CloudProviderKind provider;
    std::string fileID;
    double goal;
};

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string object(kObjectBytes, '\0');
    // Bits 24 to 31 of the product make the byte: i = 1 gives 0x9E and i = 2 gives 0x3C.
    // Neighbouring bytes differ, so an answer from a shifted offset shows up in the comparisons.
    for (size_t i = 0; i < object.size(); ++i) object[i] = char((i * 2654435761u) >> 24);

    const ProviderRun runs[] = {
        {"Google Drive", CloudProviderKind::googleDrive, "bench-file", 0.3},
        {"OneDrive", CloudProviderKind::oneDrive, "bench-file", 0.3},
        {"Box", CloudProviderKind::box, "123", 0.9},
        {"Yandex Disk", CloudProviderKind::yandexDisk, "disk:/bench.tvc", 0.3},
    };
    bool allMet = true;
    for (const ProviderRun& run : runs) {
        FakeCloudProvider fake(run.provider);
        fake.addAccessToken("OLD");
        fake.addFile(run.fileID, FakeCloudProvider::File{object, "r1"});
        const auto tokens = std::make_shared<tessarine::testing::ScriptedTokenSource>();
        const std::shared_ptr<tessarine::CloudHTTPClient> http = tessarine::makeCloudHTTPClient();
        const std::shared_ptr<tessarine::CloudProviderAPI> client =
            tessarine::CloudProviderAPIFactory::make(run.provider, "account", fake.settings(), tokens, http);
        tessarine::bench::BareGet bare;
        const auto [url, lines] = tessarine::bench::standardBareSource(run.provider, run.fileID, fake.base(), bare);
        // The client's download URL is fetched once, outside the rounds, as the bare GET's was.
        client->cloudRead(run.fileID, "r1", kObjectBytes, 0, 1, {});
        // Set only after the bare source and the first cloudRead are done, so the delay falls on
        // the timed reads of both sides and not on the set-up.
        fake.setFileAnswerDelay(kLatency);

        for (const size_t block : {size_t(64) << 10, size_t(1) << 20}) {
            Figures ours;
            Figures theirs;
            double requestsPerRead = 0;
            for (int round = 0; round < kRounds; ++round) {
                // Each round goes on where the last one stopped: round 1 starts at read 12, which
                // is offset 786432 for 64 KiB blocks. Both sides read the same ranges.
                const size_t firstRead = size_t(round) * kReadsPerRound;
                auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kReadsPerRound; ++i) {
                    const size_t offset = (firstRead + size_t(i)) * block % kObjectBytes;
                    // HTTP ranges include their last byte, hence the minus one: offset 65536 with
                    // a 64 KiB block asks for 65536-131071.
                    const std::string range =
                        "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + block - 1);
                    std::vector<std::string> headers = lines;
                    headers.push_back(range);
                    headers.push_back("Accept-Encoding: identity");
                    const auto [status, body] = bare.get(url, headers);
                    // One failure stays recorded for this block size. A 200 would mean the range
                    // was not honoured, so only 206 counts.
                    theirs.correct = theirs.correct && status == 206 && body == object.substr(offset, block);
                }
                // Keeps the fastest round; the two sides' best may come from different rounds.
                theirs.seconds = std::min(theirs.seconds, secondsSince(start));

                // Taken after the bare loop, so its requests stay out of the count.
                const size_t before = fake.requests().size();
                start = std::chrono::steady_clock::now();
                for (int i = 0; i < kReadsPerRound; ++i) {
                    const size_t offset = (firstRead + size_t(i)) * block % kObjectBytes;
                    const tessarine::CloudBytes bytes =
                        client->cloudRead(run.fileID, "r1", kObjectBytes, offset, block, {});
                    // The size is compared first, so memcmp never runs past a short answer.
                    ours.correct = ours.correct && bytes.size() == block &&
                                   std::memcmp(bytes.data(), object.data() + offset, block) == 0;
                }
                ours.seconds = std::min(ours.seconds, secondsSince(start));
                // Overwritten each round, so the last round is printed; 36 new requests over 12
                // reads would give 3.0.
                requestsPerRead = double(fake.requests().size() - before) / kReadsPerRound;
            }
            const double megabytes = double(block) * kReadsPerRound / 1e6;
            // Both sides move equal bytes, so the inverse time ratio is the throughput ratio: 0.25
            // s against 0.5 s gives 0.5.
            const double ratio = theirs.seconds / ours.seconds;
            const bool met = ratio >= run.goal && ours.correct && theirs.correct;
            allMet = allMet && met;
            std::printf(
                "%-12s %4zu KiB reads: cloudRead %7.2f MB/s, %.1f requests per read; bare ranged GET "
                "%7.2f MB/s; ratio %.3f (goal >= %.1f): %s%s\n",
                run.name, block >> 10, megabytes / ours.seconds, requestsPerRead, megabytes / theirs.seconds, ratio,
                run.goal, met ? "met" : "NOT MET",
                !theirs.correct ? " (wrong bytes from the bare GET)"
                : !ours.correct ? " (wrong bytes from cloudRead)"
                                : "");
        }
        client->close();
    }
    // A missed goal doesn't stop the run; it only turns the exit status to 1 after every row is
    // printed.
    return allMet ? 0 : 1;
}
