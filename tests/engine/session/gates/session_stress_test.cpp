// Eight threads on two sessions and a decrypted disk: reads, file closes, a
// session close and the disk's retirement race each other. Run under the
// sanitizer build: no use after free, every answer is data or a clean refusal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/interface_support.h"
#include "tests/support/plaintext_container.h"

namespace tessarine {
namespace {

using session_test::kFileBytes;

constexpr const char* kDiskPassword = "stress";
constexpr int kRounds = 60;

bool refusedWith(int code, const std::function<void()>& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        return error.errorCode() == code;
    } catch (...) {
        return false;
    }
    return false;
}

// Opens, reads a stretch and closes one file; then the closed handle is stale.
// False once the session is closed under the thread.
bool readRound(StorageSession& session, uint32_t seed, std::atomic<int>& failures) {
    static const std::vector<uint8_t> expected = session_test::pattern(kFileBytes);
    StorageFileHandle file;
    try {
        file = session.openFile("/docs/a.bin", false);
    } catch (const StorageError& error) {
        if (error.kind() != StorageError::Kind::notOpen) ++failures;
        return false;
    }
    const uint64_t offset = (uint64_t(seed) * 7919) % (kFileBytes - 4096);
    std::vector<uint8_t> buffer(4096);
    try {
        if (session.read(file, offset, buffer.data(), 4096) != 4096 ||
            std::memcmp(buffer.data(), expected.data() + offset, 4096) != 0)
            ++failures;
        session.closeFile(file);
    } catch (...) {
        ++failures;
        return false;
    }
    if (!refusedWith(EBADF, [&] { session.read(file, 0, buffer.data(), 16); })) ++failures;
    return true;
}

TEST(SessionStress, ReadsClosesAndDiskRetirementOnEightThreads) {
    session_test::FilledStorage fatStorage(session_test::Kind::fat);
    session_test::FilledStorage archiveStorage(session_test::Kind::archive);
    testing::TemporaryFolder folder;
    testing::PlaintextContainer container(folder.file("stress.tvc"), 1024 * 1024, kDiskPassword,
                                          &testing::PlaintextContainer::pattern);

    StorageSession fat(fatStorage.path(), "pw", true);
    StorageSession archive(archiveStorage.path(), "pw", true);
    // A handle that stays open in the FAT session for the whole run, and one
    // the archive session closed before it: foreign and stale everywhere else.
    const StorageFileHandle held = fat.openFile("/docs/a.bin", false);
    const StorageFileHandle stale = archive.openFile("/empty.txt", false);
    archive.closeFile(stale);

    TVMTVCDisk* disk = nullptr;
    {
        TVMTVCProbeInfo info{};
        const int fd = ::open(container.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(tvm_tvc_disk_open_key_files(fd, 1, reinterpret_cast<const uint8_t*>(kDiskPassword),
                                              std::strlen(kDiskPassword), nullptr, 0, nullptr, &disk, &info),
                  (TVMTVCResult{0, 0}));
        ::close(fd);
    }
    TVMTVCDisk* const diskPointer = disk;  // the readers keep using it after the close

    std::atomic<int> failures{0};
    std::atomic<int> diskReads{0};
    std::atomic<int> diskRefusals{0};
    std::atomic<bool> archiveClosed{false};
    std::vector<std::thread> threads;
    // 0-2: FAT session reads; 3: archive session reads until its close.
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            StorageSession& session = t < 3 ? fat : archive;
            for (int round = 0; round < kRounds; ++round)
                if (!readRound(session, t * 1000 + uint32_t(round), failures)) break;
        });
    // 4: foreign and stale handles.
    threads.emplace_back([&] {
        std::vector<uint8_t> buffer(16);
        for (int round = 0; round < kRounds; ++round) {
            if (!refusedWith(EBADF, [&] { archive.read(held, 0, buffer.data(), 16); })) ++failures;
            if (!refusedWith(EBADF, [&] { archive.fileSize(held); })) ++failures;
            if (!refusedWith(EBADF, [&] { fat.read(stale, 0, buffer.data(), 16); })) ++failures;
            if (!refusedWith(EBADF, [&] { archive.closeFile(stale); })) ++failures;
            if (fat.read(held, 0, buffer.data(), 16) != 16) ++failures;
        }
    });
    // 5-6: disk readers, before, during and after the retirement.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            std::vector<uint8_t> buffer(8192);
            for (int round = 0; round < 4 * kRounds; ++round) {
                uint64_t count = 0;
                const TVMTVCResult r =
                    tvm_tvc_probe_read(diskPointer, uint64_t(round) * 512, buffer.data(), buffer.size(), &count);
                if (r == TVMTVCResult{0, 0} && count == buffer.size()) {
                    ++diskReads;
                    bool same = true;
                    for (size_t i = 0; i < buffer.size() && same; ++i)
                        same = buffer[i] == testing::PlaintextContainer::patternByte(uint64_t(round) * 512 + i);
                    if (!same) ++failures;
                } else if (r == TVMTVCResult{1, ENXIO}) {
                    ++diskRefusals;
                } else {
                    ++failures;
                }
            }
        });
    // 7: retires the disk once reads are under way, then closes the archive
    // session as soon as no file is open in it.
    threads.emplace_back([&] {
        while (diskReads.load() < 20) std::this_thread::yield();
        if (tvm_tvc_probe_close(&disk) != TVMTVCResult{0, 0}) ++failures;
        for (;;) {
            try {
                archive.close();
                break;
            } catch (const StorageError& error) {
                if (error.kind() != StorageError::Kind::hasOpenFiles) {
                    ++failures;
                    break;
                }
                std::this_thread::yield();
            }
        }
        archiveClosed = true;
    });
    ASSERT_EQ(threads.size(), 8u);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(disk, nullptr);
    EXPECT_GE(diskReads.load(), 20);
    EXPECT_TRUE(archiveClosed.load());
    EXPECT_FALSE(archive.isOpen());
    // After everything: the retired disk and the closed session refuse, the
    // FAT session still serves its held file.
    uint64_t count = 1;
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(tvm_tvc_probe_read(diskPointer, 0, buffer.data(), 16, &count), (TVMTVCResult{1, ENXIO}));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tvm_tvc_probe_sync(diskPointer), (TVMTVCResult{1, ENXIO}));
    EXPECT_TRUE(refusedWith(EBADF, [&] { archive.read(stale, 0, buffer.data(), 16); }));
    EXPECT_EQ(fat.read(held, 0, buffer.data(), 16), 16);
    fat.closeFile(held);
}

}  // namespace
}  // namespace tessarine
