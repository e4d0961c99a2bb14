// An archive read decodes its large clusters without the session's locks:
// the bytes stay exact while other threads list and read other files, and
// a close waits for a decode under way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/engine/session/session_fixture.h"

namespace tessarine {
namespace {

// Several clusters each, ending inside one.
constexpr size_t kLargeBytes = 3 * 512 * 1024 + 12345;

session_test::ExtraFiles largeFiles() {
    return {{"/docs/large1.bin", session_test::pattern(kLargeBytes, 1)},
            {"/docs/large2.bin", session_test::pattern(kLargeBytes, 2)}};
}

TEST(ArchiveDetachedRead, ReadsAreExactWhileOthersListAndReadOtherFiles) {
    session_test::FilledStorage storage(session_test::Kind::archive, largeFiles());
    // Each open starts with nothing cached, so every large cluster is decoded
    // without the locks once.
    for (int open = 0; open < 3; ++open) {
        StorageSession session(storage.path(), "pw", true);
        std::atomic<int> wrong{0};
        std::atomic<int> readersLeft{2};
        std::vector<std::thread> threads;
        for (int which = 1; which <= 2; ++which) {
            threads.emplace_back([&, which] {
                const std::vector<uint8_t> expected = session_test::pattern(kLargeBytes, uint8_t(which));
                const StorageFileHandle file = session.openFile("/docs/large" + std::to_string(which) + ".bin", false);
                // Unaligned reads, so that pieces start and end inside clusters.
                std::vector<uint8_t> buffer(700 * 1024 + 3);
                for (size_t at = 0; at < kLargeBytes; at += buffer.size()) {
                    const int64_t count = session.read(file, at, buffer.data(), int64_t(buffer.size()));
                    const size_t wanted = std::min(buffer.size(), kLargeBytes - at);
                    if (count != int64_t(wanted) ||
                        !std::equal(buffer.begin(), buffer.begin() + long(wanted), expected.begin() + long(at)))
                        ++wrong;
                }
                session.closeFile(file);
                --readersLeft;
            });
        }
        threads.emplace_back([&] {
            while (readersLeft > 0)
                if (session.list("/docs").size() != 3 || !session.stat("/docs/a.bin")) ++wrong;
        });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0) << "open " << open;
        session.close();
    }
}

TEST(ArchiveDetachedRead, ClosingWhileAReadDecodesEndsTheReadAndNothingElse) {
    session_test::FilledStorage storage(session_test::Kind::archive, largeFiles());
    for (int round = 0; round < 5; ++round) {
        StorageSession session(storage.path(), "pw", true);
        const StorageFileHandle file = session.openFile("/docs/large1.bin", false);
        std::atomic<bool> started{false};
        std::thread reader([&] {
            std::vector<uint8_t> buffer(kLargeBytes);
            started = true;
            try {
                const int64_t count = session.read(file, 0, buffer.data(), int64_t(buffer.size()));
                EXPECT_LE(count, int64_t(kLargeBytes));
            } catch (const std::exception&) {
                // Closed before the read began: refused as a closed file.
            }
        });
        while (!started) std::this_thread::yield();
        session.closeFile(file);
        session.close();
        reader.join();
        EXPECT_FALSE(session.isOpen());
    }
}

}  // namespace
}  // namespace tessarine
