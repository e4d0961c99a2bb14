#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/edition/edition.h"
#include "platform/log/unified_log.h"
#include "platform/thread/main_thread.h"
#include "tests/support/scoped_random_source.h"

namespace tessarine {
namespace {

TEST(MainThread, OnlyTheRegisteredThreadIsMain) {
    MainThread::unregister();
    EXPECT_FALSE(MainThread::isCurrent());
    MainThread::registerCurrent();
    EXPECT_TRUE(MainThread::isCurrent());
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = MainThread::isCurrent(); }).join();
    EXPECT_FALSE(otherIsMain);
    MainThread::unregister();
    EXPECT_FALSE(MainThread::isCurrent());
}

TEST(SerialQueue, RunsInOrderOnItsOwnThread) {
    SerialQueue queue("test.queue");
    std::vector<int> order;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            order.push_back(i);
            onQueue = onQueue && queue.isCurrent();
        });
    queue.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    int value = 0;
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, DestructionRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.teardown");
        for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 10);
}

TEST(RandomSource, KernelBytesAndDeterministicOverride) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(randomBytes(a, sizeof a));
    ASSERT_TRUE(randomBytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    {
        ScopedRandomSource fixed(deterministicRandomSource(1));
        randomBytes(a, sizeof a);
    }
    {
        ScopedRandomSource fixed(deterministicRandomSource(1));
        randomBytes(b, sizeof b);
    }
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    {
        ScopedRandomSource failing([](void*, std::size_t) { return false; });
        EXPECT_FALSE(randomBytes(a, sizeof a));
    }
    EXPECT_TRUE(randomBytes(a, sizeof a));
}

// The override lives in the test support only: the shipped library defines the
// kernel draw and nothing a test could pin it with.
TEST(RandomSource, ShippedLibraryCarriesNoTestOverride) {
    std::string command = std::string("nm -C --defined-only ") + TESSARINE_RANDOM_LIBRARY + " 2>&1";
    std::string symbols;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    while (fgets(line, sizeof line, pipe)) symbols += line;
    ASSERT_EQ(pclose(pipe), 0) << symbols;
    EXPECT_NE(symbols.find("tessarine::randomBytes("), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("tessarine::kernelRandomBytes("), std::string::npos) << symbols;
    for (const char* hook : {"ScopedRandomSource", "deterministicRandomSource", "mutex"})
        EXPECT_EQ(symbols.find(hook), std::string::npos) << hook << " in\n" << symbols;
}

// What `nm -C --defined-only` lists for a file, one symbol a line.
std::vector<std::string> definedSymbols(const std::string& file) {
    std::string command = "nm -C --defined-only '" + file + "' 2>&1";
    std::vector<std::string> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return symbols;
    std::string line;
    char chunk[4096];
    while (fgets(chunk, sizeof chunk, pipe)) {
        line += chunk;
        if (line.back() != '\n') continue;
        line.pop_back();
        symbols.push_back(std::move(line));
        line.clear();
    }
    if (pclose(pipe) != 0) symbols.insert(symbols.begin(), "nm failed: " + line);
    return symbols;
}

// Whether a symbol is, or belongs to, a hook tests steer shipped code with:
// the keychain's test value, the file-system log's reset, the platform's
// override and its access count, pinned file system type names, readers of
// the extension's private state, and observers of wiped secrets.
bool isTestHook(std::string_view symbol) {
    for (std::string_view hook : {"ForTesting",
                                  "ScopedOverride",
                                  "MemoryKeychainItems",
                                  "ScopedKeychainValue",
                                  "SwitchedKeychainItems",
                                  "replaceSharedKeychainItems",
                                  "forgetFsLogDecisions",
                                  "ScopedPlatformOverride",
                                  "securityScopedAccessCount",
                                  "ScopedFileSystemTypeName",
                                  "TessarineFileSystemAccess",
                                  "TessarineVolumeAccess",
                                  "TessarineFileSystem::storageVolume",
                                  "TessarineFileSystem::drain",
                                  "TessarineFileSystem::setLogObserver",
                                  "TessarineVolume::hasPendingPassword",
                                  "TessarineVolume::registeredIdentifier",
                                  "TessarineVolume::registeredPathCount",
                                  "TessarineVolume::liveItemCount",
                                  "TessarineVolume::hasEnumerationSnapshot",
                                  "TessarineVolume::fileCloseFailureDescription"})
        if (symbol.find(hook) != std::string_view::npos) return true;
    const bool observer = symbol.find("Observer") != std::string_view::npos;
    return observer &&
           (symbol.find("Wipe") != std::string_view::npos || symbol.find("Erased") != std::string_view::npos);
}

// The hooks live in the test support, linked by test executables only: every
// shipped program defines the real functions they take the place of and no
// hook. (tessarine-fixture, which makes storages for tests, is not shipped.)
TEST(ShippedPrograms, CarryNoTestHook) {
    struct Program {
        const char* path;
        std::vector<std::string_view> defines;
    };
    const Program programs[] = {
        {TESSARINE_MOUNT_PROGRAM, {"secure_wipe(", "tessarine::KeychainBackend::shared()"}},
        {TESSARINEFS_PROGRAM,
         {"secure_wipe(", "tessarine::KeychainBackend::shared()", "tessarine::fskit::Platform::osVersion()",
          "tessarine::fskit::writeFsLogLine("}},
        {TESSARINE_GUARD_PROGRAM, {"secure_wipe("}},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.path);
        const std::vector<std::string> symbols = definedSymbols(program.path);
        ASSERT_FALSE(symbols.empty());
        ASSERT_EQ(symbols[0].rfind("nm failed", 0), std::string::npos) << symbols[0];
        for (std::string_view function : program.defines)
            EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [&](const std::string& symbol) {
                return symbol.find(function) != std::string::npos;
            })) << function;
        for (const std::string& symbol : symbols) EXPECT_FALSE(isTestHook(symbol)) << symbol;
    }
}

TEST(UnifiedLog, CaptureCollectsLinesByCategory) {
    UnifiedLogCapture capture;
    unifiedLog("com.ombrix.tessarinemount.engine", "tvc-open", LogLevel::notice, "opened");
    unifiedLog("com.ombrix.tessarinemount", "fs", LogLevel::error, "failed");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].subsystem, "com.ombrix.tessarinemount.engine");
    EXPECT_EQ(capture.messages("fs"), std::vector<std::string>{"failed"});
}

TEST(Edition, ShippedExecutablesAreLocalReaders) { EXPECT_EQ(buildEdition(), Edition::localReader); }

}  // namespace
}  // namespace tessarine
