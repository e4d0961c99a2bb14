/*
 * Supplies the fixtures for the records tests: byte patterns, a translation of exceptions into
 * plain numbers, a scoped main-thread role, a store and a container file with a matching
 * registration. The scoped classes undo their work in destructors, so a test that ends early
 * through an ASSERT still cleans up. A test normally builds a ScopedRecordsStore first, then a
 * SampleContainer, and takes registrations and the capability from the latter so that they agree
 * on one file.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "platform/thread/main_thread.h"
#include "registry/hand_over_records.h"
#include "registry/hand_over_services.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine::recordstest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Repeatable filler that differs by seed. With seed 1 it starts 1, 32, 63. The shifted term keeps
// blocks of 256 from repeating: 256 * 31 is 0 modulo 256, so byte 256 would equal byte 0, but the
// extra 1 makes it 2.
inline Bytes patternBytes(size_t length, uint8_t seed = 1) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i * 31 + (i >> 8));
    return bytes;
}

// What a call ended with: 0, a POSIX code, a keychain status, 1000 for the
// edition's unverifiedStream, or -1 for anything else.
constexpr int kUnverifiedStream = 1000;
// Lets a test compare refusals of different exception types with a single EXPECT_EQ. Two more
// values exist: -2 for a PlatformError outside the POSIX domain and -3 for another kind of policy
// error.
inline int outcomeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const PlatformError& error) {
        return error.errorDomain() == kPOSIXErrorDomain ? error.errorCode() : -2;
    } catch (const KeychainError& error) {
        return error.status();
    } catch (const StorageBuildPolicyError& error) {
        return error.kind() == StorageBuildPolicyError::Kind::unverifiedStream ? kUnverifiedStream : -3;
    } catch (...) {
        return -1;
    }
    return 0;
}

// Makes the calling thread count as the main thread for as long as the object lives. Keep it in a
// narrow block, since calls that refuse the main thread fail until it is gone.
class AsMainThreadHere {
public:
    AsMainThreadHere() { MainThread::registerCurrent(); }
    ~AsMainThreadHere() { MainThread::unregister(); }
    AsMainThreadHere(const AsMainThreadHere&) = delete;
    AsMainThreadHere& operator=(const AsMainThreadHere&) = delete;
};

// A folder of its own, removed with everything in it.
class RecordsScratch {
public:
    RecordsScratch() {
        // An array and not a pointer to a literal, because mkdtemp overwrites the six X characters
        // in place.
        char path[] = "/tmp/tessarine-records-XXXXXX";
        if (!mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
        path_ = path;
    }
    ~RecordsScratch() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal there; an exception leaving a
        // destructor would end the process.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, while the other owner may still be using
    // it.
    RecordsScratch(const RecordsScratch&) = delete;
    RecordsScratch& operator=(const RecordsScratch&) = delete;

    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const Bytes& contents) const {
        const std::string file = path_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
        return file;
    }

private:
    std::string path_;
};

enum class StoreKind { memory, handOver };

// GoogleTest appends this to the test name, so it has to stay unique per kind and free of spaces
// or punctuation.
inline std::string storeName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::memory ? "Memory" : "HandOver";
}

// The shared backend over a store of the test's own.
class ScopedRecordsStore {
public:
    // The hand-over store lives in the scratch folder. That path has 29 characters, so the second
    // argument, 29, is also the index of the slash that begins "/store".
    explicit ScopedRecordsStore(StoreKind kind) {
        if (kind == StoreKind::memory)
            items_ = std::make_shared<MemoryKeychainItems>();
        else
            items_ = std::make_shared<HandOverKeychainItems>(scratch_.path() + "/store", scratch_.path().size());
        scope_ = std::make_unique<ScopedKeychainValue>(items_);
    }
    // For a store the test prepared itself, such as one that fails. The caller may keep its own
    // pointer to look inside afterwards.
    explicit ScopedRecordsStore(std::shared_ptr<KeychainItems> items) : items_(std::move(items)) {
        scope_ = std::make_unique<ScopedKeychainValue>(items_);
    }

    KeychainItems& items() { return *items_; }

    // Every (service, account) → bytes of the given services.
    std::map<std::pair<std::string, std::string>, Bytes> snapshot(const std::vector<std::string_view>& services) {
        std::map<std::pair<std::string, std::string>, Bytes> all;
        for (const auto service : services)
            for (const auto& account : items_->accounts(service)) {
                // An account that can't be read is left out, so the size of the map counts
                // readable items. Being ordered by service and account, two snapshots compare
                // equal whatever order the store lists them in.
                auto data = items_->read(service, account);
                if (data) all[{std::string(service), account}] = data.value();
            }
        return all;
    }

private:
    // The order matters: members are destroyed from the last to the first, so the scope ends, then
    // the items are released, and the folder goes last.
    RecordsScratch scratch_;
    std::shared_ptr<KeychainItems> items_;
    std::unique_ptr<ScopedKeychainValue> scope_;
};

// The eight services of one native session's registration.
inline std::vector<std::string_view> sessionServices() {
    // Items outside this list, block bindings for example, don't show up in snapshots taken with
    // it.
    return {handover::kIntentService,       handover::kReaderOriginService,    handover::kCredentialService,
            handover::kRegistrationService, handover::kWorkerService,          handover::kWriteFailureService,
            handover::kClosedService,       handover::kTransportReceiptService};
}

// A container file of its own and a registration of it that validates now.
struct SampleContainer {
    // Comes first so that the folder exists before the file is written and is removed after the
    // other members are gone.
    RecordsScratch folder;
    std::string path;
    SectorProbeSourceIdentity identity;

    explicit SampleContainer(size_t length = 64 * 1024, uint8_t seed = 5) {
        path = folder.write("container.tvc", patternBytes(length, seed));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Taken from the open file after its contents are written, so length and header digest
        // describe the final bytes.
        identity = SectorProbeSourceIdentity::fromDescriptor(fd);
        ::close(fd);
    }

    // Each call draws a new requestID but repeats the source fields. Two results from one
    // container are therefore rival registrations of the same file, which several tests depend on.
    SectorProbeRegistration registration(int64_t version, bool readOnly = true) const {
        SectorProbeRegistration r;
        r.version = version;
        r.requestID = randomUuid();
        r.identifier = identity.identifier;
        r.owner = uint32_t(getuid());
        r.sourceDevice = identity.device;
        r.sourceInode = identity.inode;
        r.sourceLength = identity.length;
        r.headerDigest = identity.headerDigest;
        r.geometry = bytesOf(R"({"sectorSize":512})");
        // Rounds down to whole sectors: 65536 stays 65536, while 65000 would give 126 * 512 =
        // 64512.
        r.logicalSize = identity.length / 512 * 512;
        r.readOnly = readOnly;
        // One second in the past, so a check made right away falls inside the lifetime. The 300
        // seconds are the longest the tests see accepted; 301 is refused.
        r.createdAt = ReferenceDate::now().adding(-1);
        r.expiresAt = r.createdAt.adding(300);
        return r;
    }

    Bytes capability() const { return TVCKeyFileCapability::fromSelectedPath(path).transferData(); }
};

}  // namespace tessarine::recordstest
