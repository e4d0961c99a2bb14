// Opening container headers: a plain version-5 header, where one password
// derivation decides, and an encrypted 20480-byte header, where cipher, mode,
// hash and slot are found by trial.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/container/keymaterial/seed_pool.h"

namespace {

constexpr uint32_t kAes = 0xF0;
constexpr uint32_t kXts = 0xBC000004;
// Both the file's length and the size given to initHeader.
constexpr uint64_t kContainerBytes = 1 << 20;

TVPasswordRecord password(const char* text) {
    TVPasswordRecord record{};
    // The record starts zeroed and the last byte is never written, so the text stays terminated.
    // The length is counted on the stored copy: a text too long for the field is cut and its
    // length agrees.
    std::strncpy(record.text, text, sizeof record.text - 1);
    record.textLength = std::strlen(record.text);
    return record;
}

// A container file with a version-5 header (AES, XTS, SHA-256, 16384
// iterations) made with "right", plain or encrypted.
class Container {
public:
    explicit Container(bool encrypted) {
        char name[] = "/tmp/tvc_header_bench_XXXXXX";
        fd_ = mkstemp(name);
        // Copied after mkstemp, which writes the real name over the Xs; the destructor unlinks by
        // this path.
        path_ = name;
        if (ftruncate(fd_, kContainerBytes) != 0) return;
        channel_ = std::make_unique<cFileChannel>(::open(name, O_RDWR), false, true, name);
        std::vector<uint8_t> seed(128, 0x5A);
        seed_pool_add(seed.data(), uint32_t(seed.size()));
        qkghost::QKGHOST_Header header;
        TVPasswordRecord record = password("right");
        ok_ = header.initHeader(kAes, kXts, kContainerBytes, "bench", &record, 5, 128, 16384, nullptr, 0) == 0;
        // encryptHeader gets a record of its own, so it doesn't depend on what initHeader left in
        // the first one.
        TVPasswordRecord again = password("right");
        if (ok_ && encrypted) ok_ = header.encryptHeader(&again) == 0;
        // Saved only if every earlier step returned 0.
        ok_ = ok_ && header.saveToChannel(channel_.get(), 2) == 0;
    }
    ~Container() {
        channel_.reset();
        ::close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Builds a new header object from the file on each call, owned by the caller. Needs ok(),
    // since channel_ is null after a failed ftruncate.
    std::unique_ptr<ITVHeader> open() {
        return std::unique_ptr<ITVHeader>(qkghost::readDBFromKeyBlockBackup(channel_.get(), nullptr));
    }

private:
    int fd_;
    std::string path_;
    std::unique_ptr<cFileChannel> channel_;
    // Stays false when the constructor returns early.
    bool ok_ = false;
};

void openWith(benchmark::State& state, bool encrypted, const char* text, int expected) {
    Container container(encrypted);
    if (!container.ok()) {
        state.SkipWithError("container not made");
        return;
    }
    // Each iteration times reading the header, building the record and checking the password.
    // Header, record and info are all new, so no check can profit from an earlier one.
    for (auto _ : state) {
        auto header = container.open();
        TVPasswordRecord record = password(text);
        TVVolumeInfo info{};
        const int result = header->verifyPassword(&record, &info, nullptr, nullptr);
        extent_list_free(info.extents);
        // A wrong password is a normal case here: 14 is then the expected result, and 0 would be
        // the error.
        if (result != expected) state.SkipWithError("unexpected result");
    }
}

void BM_PlainV5RightPassword(benchmark::State& state) { openWith(state, false, "right", 0); }
void BM_PlainV5WrongPassword(benchmark::State& state) { openWith(state, false, "wrong", 14); }
void BM_Encrypted20480RightPassword(benchmark::State& state) { openWith(state, true, "right", 0); }
void BM_Encrypted20480WrongPassword(benchmark::State& state) { openWith(state, true, "wrong", 14); }

}  // namespace

BENCHMARK(BM_PlainV5RightPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainV5WrongPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encrypted20480RightPassword)->Unit(benchmark::kMillisecond);
// With a wrong password no trial can succeed, so the search ends only when its candidates run out.
// One fixed iteration keeps the library from repeating it to fill its minimum time.
BENCHMARK(BM_Encrypted20480WrongPassword)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
