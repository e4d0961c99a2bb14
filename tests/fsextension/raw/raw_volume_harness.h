/*
 * Builds a TVCSectorRawVolume whose opener, notifications and disk are under a test's control, and
 * turns its reply-based calls into ones that return a result. Constructing a harness installs the
 * scripted engine first, then takes the volume's expected geometry from it; the opener runs on
 * activation. Flags and results that a test sets in between decide what the callbacks and engine
 * calls answer. Destruction finishes the volume while the engine and the counters still exist.
 */
#pragma once

// A raw sector volume over the scripted engine, with synchronous calls and
// counters of its notifications.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsextension/raw/tvc_sector_raw_volume.h"
#include "tests/fsextension/raw/scripted_sector_engine.h"

namespace raw_volume_test {

using tessarine::fsextension::TVCSectorRawVolume;
namespace fskit = tessarine::fskit;

// Runs an operation and waits for its reply.
template <class T, class Call>
fskit::Result<T> await(Call&& call) {
    // The reply writes to a promise on this stack frame, so get() has to block until it has run;
    // an operation that never replies hangs the test here.
    std::promise<fskit::Result<T>> promise;
    auto future = promise.get_future();
    call(fskit::Reply<T>([&promise](fskit::Result<T> result) { promise.set_value(std::move(result)); }));
    return future.get();
}

// An error outside the POSIX domain becomes -1, so it can't be mistaken for an expected errno or
// for success.
template <class T>
int codeOf(const fskit::Result<T>& result) {
    if (result.ok()) return 0;
    return result.error().domain == fskit::kPOSIXErrorDomain ? result.error().code : -1;
}

inline const std::vector<std::string> kMountDirectories = {"Data.localized", "Data (2).localized"};

struct RawVolumeHarness {
    struct Options {
        uint64_t imageSize = 1 << 20;
        bool readOnly = true;
        std::vector<std::string> mountDirectories = kMountDirectories;
    };

    explicit RawVolumeHarness(Options options) : engine(options.imageSize) {
        descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        identifier.bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
        // Taken once, here: a test that changes engine.info after construction makes the next open
        // disagree with the volume.
        const auto geometry = tessarine::TVCSectorGeometry::fromProbeInfo(engine.info);
        const bool readOnly = options.readOnly;
        // Each callback counts or records its call before it can fail, so failed attempts show up
        // too.
        volume = std::make_shared<TVCSectorRawVolume>(
            identifier, geometry, readOnly, options.mountDirectories,
            [this] {
                ++activations;
                if (failActivation) throw tessarine::PlatformError::posix(EPERM);
            },
            [this] {
                ++closures;
                if (failClosure) throw tessarine::PlatformError::posix(EAGAIN);
            },
            [this](int32_t code) {
                std::lock_guard lock(mutex);
                failures.push_back(code);
                if (failPublication) throw tessarine::PlatformError::posix(EAGAIN);
            },
            [this, readOnly] {
                ++opens;
                static const uint8_t password[] = {'p', 'w'};
                tessarine::TVCSectorDisk::Credentials credentials{password, {}, {}};
                return tessarine::TVCSectorDisk::open(descriptor, credentials, openReadOnly.value_or(readOnly));
            });
    }
    RawVolumeHarness() : RawVolumeHarness(Options{}) {}
    // Finishing twice is allowed, so a test may already have called finish(); the result is
    // ignored here.
    ~RawVolumeHarness() {
        if (volume) await<void>([&](auto reply) { volume->finish(std::move(reply)); });
        volume.reset();
        ::close(descriptor);
    }

    fskit::Result<fskit::ItemRef> activate() {
        return await<fskit::ItemRef>([&](auto reply) { volume->activate({}, std::move(reply)); });
    }
    fskit::Result<void> finish() {
        return await<void>([&](auto reply) { volume->finish(std::move(reply)); });
    }
    fskit::Result<size_t> write(const fskit::ItemRef& item, off_t offset, size_t length = 512, uint8_t value = 0x42) {
        std::vector<uint8_t> data(length, value);
        return await<size_t>([&](auto reply) { volume->write(data, item, offset, std::move(reply)); });
    }
    fskit::Result<size_t> read(const fskit::ItemRef& item, off_t offset, size_t length,
                               fskit::MutableFileDataBuffer& buffer) {
        return await<size_t>([&](auto reply) { volume->read(item, offset, length, buffer, std::move(reply)); });
    }
    fskit::Result<void> synchronize() {
        return await<void>([&](auto reply) { volume->synchronize(fskit::kSyncFlagWait, std::move(reply)); });
    }
    std::vector<int32_t> publishedFailures() {
        std::lock_guard lock(mutex);
        return failures;
    }

    // Declared before the volume so that it is built first and destroyed last, after the volume's
    // final calls.
    ScriptedSectorEngine engine;
    int descriptor = -1;
    fskit::FSUuid identifier;
    std::shared_ptr<TVCSectorRawVolume> volume;
    std::atomic<int> opens{0}, activations{0}, closures{0};
    std::atomic<bool> failActivation{false}, failClosure{false}, failPublication{false};
    // When set, the mode the opener really uses, whatever the volume was told; unset, the two
    // agree.
    std::optional<bool> openReadOnly;
    std::mutex mutex;
    std::vector<int32_t> failures;
};

}  // namespace raw_volume_test
