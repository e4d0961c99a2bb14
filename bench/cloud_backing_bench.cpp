// The cloud read-only backing on each provider's loopback fake, every answer
// held 50 ms before its first byte and its body paced at 50 MiB/s, against a
// bare libcurl GET of the same object in the same run:
//   - a cold read at offset 0 against curl's time to first byte: at most 1.3x
//     for Dropbox and Box (one request), 3.3x for Google Drive (a version
//     check on each side), 4.3x for OneDrive and Yandex Disk (and the
//     download link);
//   - a warm read, the bootstrap cache filled by another process: at most 0.1x;
//   - a file read sequentially inside a container through StorageSession,
//     with the engine's read hints (content windows and their prefetch) and
//     without them (metadata blocks only, nothing prefetched), against curl's
//     throughput for the whole object: at least 0.7x for Dropbox and Box, 0.45x
//     for the others, with the hints.
// It prints the requests per MiB of the sequential reads and the read
// amplification (bytes fetched per byte asked) of 4 KiB random reads.
//
//   cloud_backing_bench [MiB]   the file's size, 256 by default
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_bare_cloud_get.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "engine/session/storage_session.h"
#include "fsextension/cloud/cloud_bootstrap_block_cache.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "fsextension/cloud/cloud_read_only_backing.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/cloud/scripted_token_source.h"
#include "tests/support/temporary_folder.h"

namespace {

using tessarine::CloudProviderKind;
using tessarine::fsextension::CloudReadOnlyBacking;
using tessarine::testing::FakeCloudProvider;
using tessarine::testing::FakeDropbox;
using tessarine::testing::FakeHTTPRequest;

constexpr auto kLatency = std::chrono::milliseconds(50);
constexpr uint64_t kBytesPerSecond = uint64_t(50) << 20;
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr int kTrials = 3;
constexpr int kRandomReads = 64;
const char* const kPassword = "bench";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t discardBody(char*, size_t, size_t count, void* received) {
    *static_cast<uint64_t*>(received) += count;
    return count;
}

// One bare request on a fresh handle: its time to the first byte, its whole time
// and the bytes it received.
struct BareFigures {
    double firstByte = 0;
    double total = 0;
    uint64_t bytes = 0;
};

BareFigures bareGet(const std::string& url, const std::vector<std::string>& lines, bool post) {
    CURL* easy = curl_easy_init();
    // Dropbox's download is a POST without a body.
    if (post) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    uint64_t received = 0;
    curl_slist* list = nullptr;
    for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    BareFigures figures;
    long status = 0;
    // An error answer is no yardstick: it stays at zero bytes.
    if (curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        (status == 200 || status == 206)) {
        curl_off_t firstByte = 0, total = 0;
        curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
        figures = {double(firstByte) / 1e6, double(total) / 1e6, received};
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return figures;
}

// The byte count of a "bytes=a-b" value.
uint64_t rangeBytes(const std::string& range) {
    unsigned long long first = 0, last = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first) return 0;
    return last - first + 1;
}

// The object on one provider's fake, paced, and how a bare GET reaches it.
class BenchDrive {
public:
    virtual ~BenchDrive() = default;
    virtual tessarine::CloudServiceSettings settings() const = 0;
    virtual tessarine::CloudObjectLocator locator() const = 0;
    // Ranged requests for the object's bytes so far.
    virtual std::vector<std::string> ranges() const = 0;
    virtual size_t requests() const = 0;
    // The URL and header lines of a bare GET of the object's bytes.
    virtual std::pair<std::string, std::vector<std::string>> bareSource() = 0;
    virtual bool bareIsPost() const { return false; }
};

class DropboxBench final : public BenchDrive {
public:
    explicit DropboxBench(const std::string& object) : size_(object.size()) {
        fake_.addAccessToken("OLD");
        id_ = fake_.addFile("Bench.tvc", "rev1", object)["id"].get<std::string>();
        fake_.api().pace(kLatency, kBytesPerSecond);
        fake_.content().pace(kLatency, kBytesPerSecond);
    }
    tessarine::CloudServiceSettings settings() const override { return fake_.settings(); }
    tessarine::CloudObjectLocator locator() const override {
        return {CloudProviderKind::dropbox, FakeDropbox::kAccountID, id_, "Bench.tvc", size_, "rev1"};
    }
    std::vector<std::string> ranges() const override {
        std::vector<std::string> found;
        for (const FakeHTTPRequest& request : content().requests())
            if (const auto range = request.header("Range")) found.push_back(*range);
        return found;
    }
    size_t requests() const override { return content().requests().size() + api().requests().size(); }
    std::pair<std::string, std::vector<std::string>> bareSource() override {
        return {fake_.content().url("/2/files/download"),
                {"Authorization: Bearer OLD", R"(Dropbox-API-Arg: {"path":"rev:rev1"})", "Content-Type:"}};
    }
    bool bareIsPost() const override { return true; }

private:
    tessarine::testing::FakeHTTPServer& content() const { return const_cast<FakeDropbox&>(fake_).content(); }
    tessarine::testing::FakeHTTPServer& api() const { return const_cast<FakeDropbox&>(fake_).api(); }
    FakeDropbox fake_;
    std::string id_;
    uint64_t size_;
};

class StandardBench final : public BenchDrive {
public:
    StandardBench(CloudProviderKind provider, std::string fileID, const std::string& object)
        : provider_(provider), fileID_(std::move(fileID)), size_(object.size()), fake_(provider) {
        fake_.addAccessToken("OLD");
        fake_.addFile(fileID_, FakeCloudProvider::File{object, "r1"});
        fake_.server().pace(kLatency, kBytesPerSecond);
    }
    tessarine::CloudServiceSettings settings() const override { return fake_.settings(); }
    tessarine::CloudObjectLocator locator() const override { return {provider_, "account", fileID_, "", size_, "r1"}; }
    std::vector<std::string> ranges() const override {
        std::vector<std::string> found;
        for (const FakeHTTPRequest& request : fake_.requests())
            if (const auto range = request.header("Range")) found.push_back(*range);
        return found;
    }
    size_t requests() const override { return fake_.requests().size(); }
    // The download link of OneDrive and Yandex Disk is fetched here, outside the timings.
    std::pair<std::string, std::vector<std::string>> bareSource() override {
        tessarine::bench::BareGet bare;
        return tessarine::bench::standardBareSource(provider_, fileID_, fake_.base(), bare);
    }

private:
    CloudProviderKind provider_;
    std::string fileID_;
    uint64_t size_;
    FakeCloudProvider fake_;
};

// The engine's stream of a backing without its read hints: every read is a
// metadata read, so no content window is planned or prefetched.
class UnhintedStream final : public tessarine::StorageStreamBacking {
public:
    explicit UnhintedStream(std::shared_ptr<CloudReadOnlyBacking> backing) : backing_(std::move(backing)) {}
    int64_t read(void* buffer, int64_t count, uint64_t offset) override {
        return backing_->read(buffer, count, offset);
    }
    int64_t write(const void* buffer, int64_t count, uint64_t offset) override {
        return backing_->write(buffer, count, offset);
    }
    uint64_t size() override { return backing_->size(); }
    void synchronize() override {}
    bool truncate(uint64_t length) override { return backing_->truncate(length); }

private:
    std::shared_ptr<CloudReadOnlyBacking> backing_;
};

// A backing of the drive's object over a client of its own.
std::shared_ptr<CloudReadOnlyBacking> makeBacking(const BenchDrive& drive, bool forMount,
                                                  tessarine::CloudBootstrapCache& cache) {
    const tessarine::CloudObjectLocator locator = drive.locator();
    const auto tokens = std::make_shared<tessarine::testing::ScriptedTokenSource>();
    const auto client = tessarine::CloudProviderAPIFactory::make(locator.provider, locator.accountID, drive.settings(),
                                                                 tokens, tessarine::makeCloudHTTPClient());
    CloudReadOnlyBacking::Options options;
    options.cacheIdentity = "bench|" + std::string(tessarine::cloudProviderRawValue(locator.provider));
    options.forMount = forMount;
    options.bootstrapCache = &cache;
    options.log = [](const std::string&) {};
    return CloudReadOnlyBacking::make(std::make_shared<tessarine::CloudProviderRandomAccessReader>(locator, client),
                                      std::move(options));
}

tessarine::CloudBootstrapCache& freshCache(const std::string& folder) {
    std::filesystem::create_directories(folder);
    // Each cache stays for the run: a backing's pointer must outlive it.
    static std::vector<std::unique_ptr<tessarine::CloudBootstrapCache>> caches;
    tessarine::CloudBootstrapCacheOptions options;
    options.directoryOverride = folder;
    caches.push_back(std::make_unique<tessarine::CloudBootstrapCache>(options));
    return *caches.back();
}

// The seconds of one 4 KiB read at offset 0; -1 when it fails.
double readAtZero(CloudReadOnlyBacking& backing) {
    std::vector<uint8_t> buffer(4096);
    const auto start = std::chrono::steady_clock::now();
    const int64_t got = backing.read(buffer.data(), int64_t(buffer.size()), 0);
    const double seconds = secondsSince(start);
    return got == int64_t(buffer.size()) ? seconds : -1;
}

struct Sequential {
    double seconds = 0;
    bool correct = false;
};

// Reads the file through a read-only session over `stream` in 1 MiB calls;
// the session's opening (its key derivation above all) is not timed.
Sequential readSequentially(std::shared_ptr<tessarine::StorageStreamBacking> stream, uint64_t fileBytes) {
    Sequential result;
    tessarine::StorageSession session(std::move(stream), kPassword, true);
    const tessarine::StorageFileHandle file = session.openFile("/bench.bin", false);
    std::vector<uint8_t> buffer(kMiB);
    bool correct = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < fileBytes; offset += kMiB) {
        const int64_t got = session.read(file, offset, buffer.data(), int64_t(kMiB));
        correct = correct && got == int64_t(std::min(kMiB, fileBytes - offset)) &&
                  buffer[0] == uint8_t((offset / kMiB) * 37 + 1);
    }
    result.seconds = secondsSince(start);
    session.closeFile(file);
    result.correct = correct;
    return result;
}

// Bytes fetched per byte asked of random 4 KiB reads inside the file, and of
// the same reads straight at the backing (metadata blocks).
std::pair<double, double> randomAmplification(BenchDrive& drive, const std::string& cacheFolder, uint64_t fileBytes) {
    std::mt19937_64 random(7);
    std::vector<uint8_t> buffer(4096);
    auto fetched = [&drive](size_t from) {
        const std::vector<std::string> ranges = drive.ranges();
        uint64_t bytes = 0;
        for (size_t i = from; i < ranges.size(); ++i) bytes += rangeBytes(ranges[i]);
        return bytes;
    };
    const double asked = double(kRandomReads) * 4096;
    size_t mark = drive.ranges().size();
    {
        auto backing = makeBacking(drive, true, freshCache(cacheFolder + "/random-file"));
        tessarine::StorageSession session(backing, kPassword, true);
        // What opening the session fetched is not the reads'.
        mark = drive.ranges().size();
        const tessarine::StorageFileHandle file = session.openFile("/bench.bin", false);
        for (int i = 0; i < kRandomReads; ++i)
            session.read(file, random() % (fileBytes - 4096), buffer.data(), int64_t(buffer.size()));
        session.closeFile(file);
        backing->close();
    }
    const double inFile = double(fetched(mark)) / asked;
    mark = drive.ranges().size();
    {
        auto backing = makeBacking(drive, true, freshCache(cacheFolder + "/random-raw"));
        for (int i = 0; i < kRandomReads; ++i)
            backing->read(buffer.data(), int64_t(buffer.size()), random() % (backing->size() - 4096));
        backing->close();
    }
    return {inFile, double(fetched(mark)) / asked};
}

struct ProviderRun {
    const char* name;
    std::function<std::unique_ptr<BenchDrive>(const std::string&)> make;
    double coldGoal;        // at most, against curl's time to first byte
    double throughputGoal;  // at least, against curl's throughput
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t fileMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (fileMiB < 2) {
        std::fputs("usage: cloud_backing_bench [MiB >= 2]\n", stderr);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const uint64_t fileBytes = fileMiB * kMiB;
    tessarine::testing::TemporaryFolder work;

    // The container, once: each MiB of the file starts with a byte of its own.
    const std::string containerPath = work.file("bench.tvc");
    {
        auto session =
            tessarine::StorageSession::create(containerPath, kPassword, fileBytes + 24 * kMiB, nullptr, false, nullptr);
        std::vector<uint8_t> bytes(fileBytes);
        for (uint64_t i = 0; i < fileBytes; ++i) bytes[i] = uint8_t(i % kMiB == 0 ? (i / kMiB) * 37 + 1 : i * 31);
        session->writeFile("/bench.bin", bytes);
        session->close();
    }
    std::string object;
    {
        std::ifstream in(containerPath, std::ios::binary);
        object.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::printf("a %llu MiB file in a %.1f MiB container; answers after %lld ms, bodies at %llu MiB/s\n",
                static_cast<unsigned long long>(fileMiB), double(object.size()) / double(kMiB),
                static_cast<long long>(kLatency.count()), static_cast<unsigned long long>(kBytesPerSecond >> 20));
    {
        // What the engine itself reads per second: the part of each window
        // read before the next one is asked for runs at this rate, not the network's.
        const Sequential local =
            readSequentially(tessarine::FileDescriptorStreamBacking::opening(containerPath, false), fileBytes);
        std::printf("the same file from a local copy: %.1f MiB/s\n", double(fileBytes) / local.seconds / double(kMiB));
    }

    const ProviderRun runs[] = {
        {"Dropbox", [](const std::string& o) { return std::make_unique<DropboxBench>(o); }, 1.3, 0.7},
        {"Box", [](const std::string& o) { return std::make_unique<StandardBench>(CloudProviderKind::box, "123", o); },
         1.3, 0.7},
        {"Google Drive",
         [](const std::string& o) {
             return std::make_unique<StandardBench>(CloudProviderKind::googleDrive, "bench-file", o);
         },
         3.3, 0.45},
        {"OneDrive",
         [](const std::string& o) {
             return std::make_unique<StandardBench>(CloudProviderKind::oneDrive, "bench-file", o);
         },
         4.3, 0.45},
        {"Yandex Disk",
         [](const std::string& o) {
             return std::make_unique<StandardBench>(CloudProviderKind::yandexDisk, "disk:/bench.tvc", o);
         },
         4.3, 0.45},
    };
    bool allMet = true;
    int runIndex = 0;
    for (const ProviderRun& run : runs) {
        const std::string cacheFolder = work.file("caches-" + std::to_string(runIndex++));
        std::unique_ptr<BenchDrive> drive = run.make(object);
        const auto [url, lines] = drive->bareSource();

        // Cold: curl's first byte of the first block against a fresh backing's first read.
        double firstByte = 1e300, cold = 1e300;
        bool coldRead = true, bareServed = true;
        for (int trial = 0; trial < kTrials; ++trial) {
            std::vector<std::string> ranged = lines;
            ranged.push_back("Range: bytes=0-262143");
            const BareFigures first = bareGet(url, ranged, drive->bareIsPost());
            bareServed = bareServed && first.bytes == 262144;
            firstByte = std::min(firstByte, first.firstByte);
            auto backing = makeBacking(*drive, true, freshCache(cacheFolder + "/cold-" + std::to_string(trial)));
            const double seconds = readAtZero(*backing);
            coldRead = coldRead && seconds >= 0;
            cold = std::min(cold, seconds);
            backing->close();
        }

        // Warm: another process probes and stores the block; a mount's backing finds it.
        const std::string shared = cacheFolder + "/shared";
        std::filesystem::create_directories(shared);
        const pid_t child = ::fork();
        if (child == 0) {
            tessarine::CloudBootstrapCacheOptions options;
            options.directoryOverride = shared;
            tessarine::CloudBootstrapCache cache(options);
            auto backing = makeBacking(*drive, false, cache);
            const bool read = readAtZero(*backing) >= 0;
            backing->close();
            ::_exit(read ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        const bool filled = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        auto warmBacking = makeBacking(*drive, true, freshCache(shared));
        const size_t requestsBefore = drive->requests();
        const double warm = readAtZero(*warmBacking);
        const size_t warmRequests = drive->requests() - requestsBefore;
        warmBacking->close();

        // Sequential: curl's whole object against the file through a session, hinted and not.
        const BareFigures whole = bareGet(url, lines, drive->bareIsPost());
        bareServed = bareServed && whole.bytes == object.size();
        const double curlRate = double(whole.bytes) / whole.total;
        struct Mode {
            const char* name;
            bool hinted;
        };
        double hintedRatio = 0;
        bool sequentialCorrect = true;
        std::string sequentialLines;
        for (const Mode mode : {Mode{"with read hints (prefetch on)", true}, Mode{"without (prefetch off)", false}}) {
            auto backing = makeBacking(*drive, true, freshCache(cacheFolder + (mode.hinted ? "/hinted" : "/unhinted")));
            const size_t before = drive->requests();
            const Sequential read = mode.hinted
                                        ? readSequentially(backing, fileBytes)
                                        : readSequentially(std::make_shared<UnhintedStream>(backing), fileBytes);
            const size_t requests = drive->requests() - before;
            backing->close();
            const double rate = double(fileBytes) / read.seconds;
            if (mode.hinted) hintedRatio = rate / curlRate;
            sequentialCorrect = sequentialCorrect && read.correct;
            char text[256];
            std::snprintf(text, sizeof text, "    sequential %-30s %7.2f MiB/s, ratio %.3f, %.2f requests per MiB%s\n",
                          mode.name, rate / double(kMiB), rate / curlRate, double(requests) / double(fileMiB),
                          read.correct ? "" : " (WRONG BYTES)");
            sequentialLines += text;
        }
        const auto [inFile, raw] = randomAmplification(*drive, cacheFolder, fileBytes);

        const double coldRatio = cold / firstByte;
        const double warmRatio = warm / firstByte;
        const bool coldMet = bareServed && coldRead && coldRatio <= run.coldGoal;
        const bool warmMet = filled && warm >= 0 && warmRequests == 0 && warmRatio <= 0.1;
        const bool sequentialMet = bareServed && sequentialCorrect && hintedRatio >= run.throughputGoal;
        allMet = allMet && coldMet && warmMet && sequentialMet;
        std::printf("%s\n", run.name);
        std::printf("    cold read at 0 %7.1f ms, curl's first byte %7.1f ms: ratio %.2f (goal <= %.1f): %s\n",
                    cold * 1e3, firstByte * 1e3, coldRatio, run.coldGoal, coldMet ? "met" : "NOT MET");
        std::printf("    warm read at 0 %7.3f ms, %zu requests: ratio %.4f (goal <= 0.1): %s%s\n", warm * 1e3,
                    warmRequests, warmRatio, warmMet ? "met" : "NOT MET", filled ? "" : " (the other process failed)");
        std::printf("    curl's whole object %7.2f MiB/s%s\n%s", curlRate / double(kMiB),
                    bareServed ? "" : " (THE BARE GET WAS NOT SERVED WHOLE)", sequentialLines.c_str());
        std::printf("    sequential goal with read hints >= %.2f: %s\n", run.throughputGoal,
                    sequentialMet ? "met" : "NOT MET");
        std::printf("    4 KiB random reads: %.1f bytes fetched per byte asked inside the file, %.1f at the backing\n",
                    inFile, raw);
        std::fflush(stdout);
    }
    return allMet ? 0 : 1;
}
