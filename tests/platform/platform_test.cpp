#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/edition/edition.h"
#include "platform/log/unified_log.h"
#include "platform/thread/main_thread.h"
#include "tests/support/scoped_random_source.h"
#include "tests/support/unified_log_capture.h"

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

// The words of a test's stand-in, or of its steering of shipped code. A
// shipped identifier with one of them is allowed by name only
// (kShippedTestWords), so that a new stand-in cannot ship unnoticed.
bool hasTestWord(std::string_view identifier) {
    static const std::regex words(
        "^(Fake|Mock|Stub|Manual|Scripted|Recording|Spy|Dummy|Scoped)([A-Z_]|$)|ForTest|Testing|Capture|Override|"
        "Observer|[a-z]Access$");
    return std::regex_search(identifier.begin(), identifier.end(), words);
}

// A symbol of a sanitizer's runtime, which the sanitizer builds link into every program.
bool isSanitizerRuntime(std::string_view symbol) {
    const std::string_view name = symbol.substr(symbol.rfind(' ', symbol.find('(')) + 1);  // past address and type
    for (std::string_view runtime : {"__asan", "__sanitizer", "__ubsan", "__lsan", "__interception", "__tsan"})
        if (name.starts_with(runtime) || symbol.find(std::string(runtime) + "::") != std::string_view::npos)
            return true;
    return false;
}

// The shipped identifiers with a test word, and what each is.
const std::set<std::string, std::less<>> kShippedTestWords = {
    // The engine's cipher of unencrypted data, and its big numbers' scoped words.
    "cAlgDummy",
    "Scoped",
    // The protection service's captured storages and operations.
    "CapturedFiles",
    "StorageGuardCaptureError",
    "StorageGuardCapturedStorage",
    "StorageGuardOperationCapture",
    "StorageGuardOperationCaptureError",
    "CaptureBuild",
    "verifyCapturedDescriptors",
    "isSameCapturedNode",
    // Access to a storage's source and to sandboxed URLs, and the cloud's errors.
    "CloudAccessError",
    "cloudAccessError",
    "MountAccess",
    "NativeScopedAccess",
    "SecurityScopedURLAccess",
    "StorageSourceAccess",
    "SMBAccessPolicyError",
    "makeSecurityScopedURLAccess",
    "tvcSourceAccess",
    "checkSourceAccess",
    "failSourceAccess",
    "confirmMarkedStorageAccess",
    "withScopedAccess",
    "vettedAccess",
    "allowsSMBStorageAccess",
    "sourceAccess",  // the storage file port's slots
    "securityScopedAccess",
    // Observers of the application's own settings, library and lifecycle.
    "UserDefaultsObserver",
    "addChangeObserver",
    "removeChangeObserver",
    "libraryObservers",
    "tellLibraryObservers",
    "LibraryObservers",
    "Observers",
    "restartNativeLifecycleObservers",
    "setLogObserver",
    "qt_meta_data_tessarine__UserDefaultsObserver",
    "qt_meta_stringdata_tessarine__UserDefaultsObserver",
    "qt_meta_stringdata_tessarine__UserDefaultsObserver_t",
};

// Symbols of hooks that once shipped and now live in the test support: the
// keychain's test value, the file-system log's reset, the platform's override
// and its access count, pinned file system type names, readers of the
// extension's private state, and observers of wiped secrets.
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
                                  "TessarineVolume::fileCloseFailureDescription",
                                  "StorageGuardMountedRuntime::operationCaptureCount",
                                  "StorageGuardMountedRuntime::leaseCount"})
        if (symbol.find(hook) != std::string_view::npos) return true;
    const bool observer = symbol.find("Observer") != std::string_view::npos;
    return observer &&
           (symbol.find("Wipe") != std::string_view::npos || symbol.find("Erased") != std::string_view::npos);
}

// The test code lives in the test support, linked by test executables only:
// every shipped program defines the real functions its hooks take the place
// of, no hook, and no identifier with a test word beyond the allowed ones.
// (tessarine-fixture, which makes storages for tests, is not shipped.)
TEST(ShippedPrograms, CarryNoTestCode) {
    struct Program {
        const char* path;
        std::vector<std::string_view> defines;
    };
    const Program programs[] = {
        {TESSARINE_MOUNT_PROGRAM, {"secure_wipe(", "tessarine::KeychainBackend::shared()", "tessarine::unifiedLog("}},
        {TESSARINEFS_PROGRAM,
         {"secure_wipe(", "tessarine::KeychainBackend::shared()", "tessarine::fskit::Platform::osVersion()",
          "tessarine::fskit::writeFsLogLine(", "tessarine::unifiedLog("}},
        {TESSARINE_GUARD_PROGRAM, {"secure_wipe(", "tessarine::unifiedLog(", "tessarine::storageGuardCrashPoint("}},
        {TESSARINE_SIDEBAR_PROGRAM, {"tessarine::unifiedLog("}},
    };
    const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    for (const Program& program : programs) {
        SCOPED_TRACE(program.path);
        const std::vector<std::string> symbols = definedSymbols(program.path);
        ASSERT_FALSE(symbols.empty());
        ASSERT_EQ(symbols[0].rfind("nm failed", 0), std::string::npos) << symbols[0];
        for (std::string_view function : program.defines)
            EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [&](const std::string& symbol) {
                return symbol.find(function) != std::string::npos;
            })) << function;
        std::set<std::string> unexpected;
        for (const std::string& symbol : symbols) {
            EXPECT_FALSE(isTestHook(symbol)) << symbol;
            if (isSanitizerRuntime(symbol)) continue;
            for (auto word = std::sregex_iterator(symbol.begin(), symbol.end(), identifier);
                 word != std::sregex_iterator(); ++word) {
                const std::string name = word->str();
                if (!name.starts_with("_Z") && hasTestWord(name) && !kShippedTestWords.contains(name))
                    unexpected.insert(name);
            }
        }
        EXPECT_TRUE(unexpected.empty()) << "identifiers with a test word: " << ::testing::PrintToString(unexpected);
    }
    // The service's crash points pass on: only its build for tests reads the variable that stops it.
    std::ifstream guard(TESSARINE_GUARD_PROGRAM, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(guard)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("TESSARINE_GUARD_CRASH_AT"), std::string::npos);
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
