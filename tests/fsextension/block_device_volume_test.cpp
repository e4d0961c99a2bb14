// Plain block devices in the full edition: a container made by the engine is
// served through the block backing, written back by synchronisation, and
// kept loaded while its data cannot be flushed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cloudcore/cloud_proxy_header.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "engine/session/storage_session.h"
#include "fsextension/cloud/cloud_mount_backing.h"
#include "platform/fskit/block_resource.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/module_rig.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/support/fake_memory_pressure_source.h"
#include "tests/support/file_block_resource.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/temporary_folder.h"

namespace fsextension_test {
namespace {

using tessarine::CloudMountDescriptor;
using tessarine::randomUuid;
using tessarine::StorageSession;
using tessarine::fsextension::BlockDeviceSource;

// 24 * 1048576 = 25165824 bytes. The source tree takes 3457164 of them, which leaves room for the
// engine's own structures and the files the tests add.
constexpr uint64_t kBlockContainerBytes = 24u << 20;

// A scratch folder removed with everything in it.
class BlockScratch {
public:
    // mkdtemp() writes the final name into its argument, which is why the pattern is an array and
    // not a literal. If it fails, `path_` stays empty.
    BlockScratch() {
        char pattern[] = "/tmp/tessarine-blockvol-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    // The empty check keeps a failed construction from removing anything, and the error_code
    // overload keeps the destructor from throwing on a failed removal.
    ~BlockScratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the folder while the first object still uses it.
    BlockScratch(const BlockScratch&) = delete;
    BlockScratch& operator=(const BlockScratch&) = delete;
    // Joins the path only; the caller creates the file.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A tree of folders and files of several sizes (one spans many device calls).
std::map<std::string, std::vector<uint8_t>> blockSourceTree() {
    // The sizes cover an empty file, a few bytes, exactly 4096, and a large file of 3145851 bytes
    // that ends 123 bytes past a whole MiB, so its tail fills no block. The nested folders make
    // the container builder create parents at two levels.
    return {{"/docs/a.bin", session_test::pattern(300 * 1024, 3)},
            {"/docs/deep/b.txt", session_test::pattern(17, 5)},
            {"/docs/deep/empty", {}},
            {"/large.bin", session_test::pattern(3 * 1048576 + 123, 9)},
            {"/top.txt", session_test::pattern(4096, 11)}};
}

// Every file of the tree reads back whole through the session, and no further.
void expectTreeReadsBack(tessarine::fsextension::VolumeSession& session) {
    // The buffer is one byte longer than the file, so the count returned also proves where the
    // file ends: for the 17-byte file 18 bytes are asked for and 17 must come back. The empty file
    // asks for one byte and must get 0.
    for (const auto& [path, bytes] : blockSourceTree()) {
        auto handle = session.openFile(path, false);
        std::vector<uint8_t> back(bytes.size() + 1);
        EXPECT_EQ(session.read(handle, 0, back.data(), int64_t(back.size())), int64_t(bytes.size())) << path;
        // Drops the spare byte, which would otherwise make the vectors differ in length.
        back.resize(bytes.size());
        EXPECT_EQ(back, bytes) << path;
        session.closeFile(handle);
    }
}

// Makes a container through the engine's full edition holding the tree.
void makeBlockContainer(const std::string& path, const std::map<std::string, std::vector<uint8_t>>& tree) {
    // The password "pw" must match the one in storedFile() and blockRegistry(), which open the
    // same container later.
    auto session = StorageSession::create(path, "pw", kBlockContainerBytes, nullptr, false, nullptr);
    std::set<std::string> folders;
    for (const auto& [file, bytes] : tree) {
        // Starts at index 1 to skip the leading slash, so "/docs/deep/b.txt" gives "/docs" and
        // then "/docs/deep", parents first. The set keeps a folder shared by several files from
        // being created twice, and "/top.txt" creates none.
        for (auto slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
            if (folders.insert(file.substr(0, slash)).second) session->createDirectory(file.substr(0, slash));
        session->writeFile(file, bytes);
    }
    // Closed here so that the file is complete before a test opens it as a device.
    session->close();
}

// Reads with a fresh engine session directly on the container file, past the file system under
// test. Callers first unload the volume, so the result shows what really reached the file.
std::vector<uint8_t> storedFile(const std::string& container, const std::string& file) {
    StorageSession session(container, "pw", true);
    auto bytes = session.readFile(file);
    session.close();
    return bytes;
}

// A registration of the storage whose first bytes are at `head`, as the
// application leaves it for a block mount.
std::shared_ptr<FakeRegistryPort> blockRegistry(const std::string& head, const std::string& name) {
    // The key is computed from the file's content, so the container has to exist before this is
    // called. `head` may be the container or a device that serves it.
    auto registry = std::make_shared<FakeRegistryPort>();
    registry->registrations[identifierOfFile(head).text()] = {name, "pw", std::nullopt, std::nullopt};
    return registry;
}

// A file standing in for a device whose flushes can be made to fail.
class FlakyFlushDevice final : public tessarine::fskit::BlockResource {
public:
    // Shares the file resource and passes calls through to it; the counting of metadata writes and
    // the failing flush are the differences.
    explicit FlakyFlushDevice(std::shared_ptr<tessarine::fskit::FileBlockResource> file) : file_(std::move(file)) {}
    std::string bsdName() const override { return file_->bsdName(); }
    uint64_t blockSize() const override { return file_->blockSize(); }
    uint64_t physicalBlockSize() const override { return file_->physicalBlockSize(); }
    uint64_t blockCount() const override { return file_->blockCount(); }
    bool isWritable() const override { return file_->isWritable(); }
    bool isRevoked() const override { return file_->isRevoked(); }
    Result<size_t> read(void* b, uint64_t o, size_t n) override { return file_->read(b, o, n); }
    Result<size_t> write(const void* b, uint64_t o, size_t n) override { return file_->write(b, o, n); }
    Result<void> metadataRead(void* b, uint64_t o, size_t n) override { return file_->metadataRead(b, o, n); }
    // Counts the attempt before passing it on, so a write that fails below is counted as well.
    Result<void> delayedMetadataWrite(const void* b, uint64_t o, size_t n) override {
        ++metadataWrites;
        return file_->delayedMetadataWrite(b, o, n);
    }
    // A forced failure returns before the file is reached. The delayed writes have already been
    // passed on by then, so a later flush can still complete them, and the file's own flush
    // counter does not see the failed attempt.
    Result<void> metadataFlush() override {
        if (failFlushes) return FSError::posix(EIO);
        return file_->metadataFlush();
    }
    unsigned flushCount() const { return file_->flushCount(); }

    // Atomic because the test changes or reads these while the file system may be using the device
    // on another thread.
    std::atomic<bool> failFlushes{false};
    std::atomic<unsigned> metadataWrites{0};

private:
    std::shared_ptr<tessarine::fskit::FileBlockResource> file_;
};

// The engine's writes after the opening reach the device as flushed
// metadata writes; a flush that fails is reported by synchronize and keeps
// the resource loaded at unload until a later flush succeeds.
TEST(BlockDeviceVolume, WritesAreFlushedAndAFailedFlushKeepsTheResource) {
    BlockScratch scratch;
    const std::string container = scratch.file("storage.tvc");
    makeBlockContainer(container, blockSourceTree());
    // Blocks of 512 bytes, with the count taken from the real file size, so the device ends where
    // the container does. The final `true` makes it writable, without which the volume could not
    // be loaded read-write.
    auto file = tessarine::fskit::FileBlockResource::open(
        container, {"loop9", 512, 512, std::filesystem::file_size(container) / 512, true});
    ASSERT_TRUE(file.ok());
    auto device = std::make_shared<FlakyFlushDevice>(file.value());

    // Declared before `fs`, because the observer holds references to both. The mutex is needed
    // since log lines may arrive from another thread.
    std::vector<std::string> lines;
    std::mutex linesMutex;
    FileSystemServices services;
    services.registry = blockRegistry(container, "Blocky");
    auto fs = std::make_shared<TessarineFileSystem>(std::move(services));
    TessarineFileSystemAccess::setLogObserver(*fs, [&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    // Looks for the complete line, not for a part of it.
    auto logged = [&](const std::string& text) {
        std::lock_guard lock(linesMutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };

    // The probe finds the registration through the identifier of the container's first bytes,
    // which is how the name "Blocky" gets into its answer.
    auto probed = answer<ProbeResult>([&](Reply<ProbeResult> r) { fs->probeResource(device, r); });
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed.value().kind, ProbeResult::Kind::usable);
    EXPECT_EQ(probed.value().name, "Blocky");
    EXPECT_EQ(probed.value().containerIdentifier, FSUuid{identifierOfFile(container).bytes()});

    auto loaded = answer<VolumeRef>([&](Reply<VolumeRef> r) { fs->loadResource(device, {}, r); });
    ASSERT_TRUE(loaded.ok());
    // Taken through the test access to get the concrete volume type, whose source and session are
    // examined below.
    auto volume = TessarineFileSystemAccess::storageVolume(*fs);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(std::holds_alternative<BlockDeviceSource>(volume->source()));
    EXPECT_FALSE(volume->isReadOnly());
    // The session used below is available once the volume has been activated.
    ASSERT_TRUE(answer<ItemRef>([&](Reply<ItemRef> r) { volume->activate({}, r); }).ok());
    auto session = volume->currentSession();
    ASSERT_TRUE(session);
    expectTreeReadsBack(*session);

    // The engine's writes after the opening are metadata writes that get
    // flushed; while the source stayed in its bootstrap phase nothing was.
    const auto written = session_test::pattern(200 * 1024, 21);
    session->writeFile("/written.bin", written);
    EXPECT_GT(device->metadataWrites.load(), 0u);
    EXPECT_GT(device->flushCount(), 0u);
    // Checks that synchronisation works while flushes succeed, so the failure further down can be
    // put down to the switch.
    EXPECT_TRUE(answerVoid([&](Reply<> r) { volume->synchronize(0, r); }).ok());

    device->failFlushes = true;
    const auto second = session_test::pattern(5000, 33);
    // The data is written while flushes fail. Its fate is first told by synchronize, and the file
    // must still be found in the container at the end.
    session->writeFile("/second.txt", second);
    auto synchronized = answerVoid([&](Reply<> r) { volume->synchronize(0, r); });
    ASSERT_FALSE(synchronized.ok());
    // The device's own error code has to arrive unchanged, not as a general failure.
    EXPECT_TRUE(synchronized.error().isPOSIX(EIO));

    // Gives up the test's reference before the unload, so that it does not keep the session alive
    // and the null check below means something.
    session.reset();
    auto kept = answerVoid([&](Reply<> r) { fs->unloadResource(device, {}, r); });
    ASSERT_FALSE(kept.ok());
    EXPECT_TRUE(kept.error().isPOSIX(EIO));
    EXPECT_TRUE(logged("unload retains block resource after synchronization failure"));
    // The very same volume stays registered after the failed unload, which is what makes a second
    // attempt possible.
    EXPECT_EQ(TessarineFileSystemAccess::storageVolume(*fs), volume);
    // The session is gone although the volume is kept: the retry has a flush to finish, not a
    // session to close.
    EXPECT_FALSE(volume->currentSession());

    device->failFlushes = false;
    // The forced failures never reached the file's counter, so the difference counts real flushes.
    // The retry must make exactly one.
    const unsigned flushesAtRetry = device->flushCount();
    EXPECT_TRUE(answerVoid([&](Reply<> r) { fs->unloadResource(device, {}, r); }).ok());
    EXPECT_EQ(device->flushCount(), flushesAtRetry + 1);
    EXPECT_FALSE(TessarineFileSystemAccess::storageVolume(*fs));
    // Lets go of the volume and the file system before the engine opens the container on its own.
    volume.reset();
    fs.reset();

    EXPECT_EQ(storedFile(container, "/written.bin"), written);
    // Written while every flush failed, and still complete after the one successful retry.
    EXPECT_EQ(storedFile(container, "/second.txt"), second);
    EXPECT_EQ(storedFile(container, "/docs/deep/b.txt"), blockSourceTree().at("/docs/deep/b.txt"));
}

// A device whose first block is a cloud proxy: a mount nobody registered is
// stale, a registered one needs a maker of cloud backings, a damaged mount ID is invalid.
TEST(BlockDeviceVolume, CloudProxyDevices) {
    BlockScratch scratch;
    // One ID for the three cases, so they differ in the head bytes and in the registration alone.
    const Uuid mountID = randomUuid();
    struct Case {
        const char* what;
        std::vector<uint8_t> head;
        bool registered;
        int code;
    };
    std::vector<uint8_t> damaged = tessarine::cloudProxyContents(mountID);
    // Byte 22 + 36 = 58 becomes a space and the rest stays as made, so the block still looks like
    // a proxy while its ID can no longer be accepted.
    damaged[22 + 36] = ' ';
    const Case cases[] = {
        {"unregistered mount", tessarine::cloudProxyContents(mountID), false, ESTALE},
        {"registered mount", tessarine::cloudProxyContents(mountID), true, ENOTSUP},
        {"damaged mount ID", damaged, true, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = scratch.file("proxy.tvmproxy");
        {
            // The inner block closes the stream, so the bytes are on file before the size is
            // changed.
            std::ofstream out(image, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.head.data()), std::streamsize(c.head.size()));
        }
        // 1048576 bytes are 2048 blocks of 512, the count given to the device below. The added
        // part reads as zeros.
        std::filesystem::resize_file(image, 1u << 20);
        auto file = tessarine::fskit::FileBlockResource::open(image, {"loop9", 512, 512, 2048, false});
        ASSERT_TRUE(file.ok());
        // Records the lookups, so that the test can tell a refusal before the lookup from one
        // after it.
        std::vector<Uuid> looked;
        FileSystemServices services;
        services.registry = std::make_shared<FakeRegistryPort>();
        // Plays the application's record store: it knows the mount or not, depending on the case.
        // No maker of cloud backings is set, which is why even the registered mount ends in
        // ENOTSUP.
        services.loadCloudMountDescriptor = [&](const Uuid& id) -> std::optional<CloudMountDescriptor> {
            looked.push_back(id);
            if (!c.registered) return std::nullopt;
            return CloudMountDescriptor{
                1, id, {tessarine::CloudProviderKind::dropbox, "account", "file", "Vault.tvc", 1u << 20}, 0};
        };
        auto fs = std::make_shared<TessarineFileSystem>(std::move(services));
        std::vector<std::string> lines;
        TessarineFileSystemAccess::setLogObserver(*fs, [&](const std::string& line) { lines.push_back(line); });
        auto loaded = answer<VolumeRef>([&](Reply<VolumeRef> r) { fs->loadResource(file.value(), {}, r); });
        // The observer's lines are read below without a lock, so the file system's pending work
        // has to be through first.
        TessarineFileSystemAccess::drain(*fs);
        ASSERT_FALSE(loaded.ok());
        EXPECT_TRUE(loaded.error().isPOSIX(c.code)) << loaded.error().code;
        // The damaged ID is refused before anyone asks for a descriptor; the other two cases ask
        // exactly once.
        EXPECT_EQ(looked.size(), c.code == EINVAL ? 0u : 1u);
        const bool missingLine =
            std::find(lines.begin(), lines.end(), "cloud proxy " + mountID.text() + ": registration is missing") !=
            lines.end();
        // The log names the missing registration for the stale mount and must stay silent about it
        // in the other cases.
        EXPECT_EQ(missingLine, c.code == ESTALE);
        // A failed load must leave no volume behind.
        EXPECT_FALSE(TessarineFileSystemAccess::storageVolume(*fs));
    }
}

// The module finds, through the one reader, the descriptor the application
// stored for the proxy file the application made.
TEST(BlockDeviceVolume, CloudProxyOfARegisteredMountReadsTheApplicationsDescriptor) {
    BlockScratch scratch;
    // Has to be set before the proxy file is created, so that it is made under the scratch folder
    // and not in the user's own cache.
    tessarine::testing::ScopedEnvironment caches("XDG_CACHE_HOME", scratch.file("caches").c_str());
    tessarine::testing::TemporaryFolder store("/dev/shm/tessarine-fs-records-XXXXXX");
    auto items =
        std::make_shared<tessarine::HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    // Installed before the descriptor is stored, since storing and loading must go through the
    // same keychain for the module to find the record.
    tessarine::ScopedKeychainValue keychain(items);
    const Uuid mountID = randomUuid();
    CloudMountDescriptor descriptor{
        1, mountID, {tessarine::CloudProviderKind::box, "account", "id/7", "Vault.tvc", 1u << 20, "r1"}, 12.5};
    const std::string proxy = tessarine::createCloudProxyFile(mountID);
    // Both versions are stored under one mount ID, the second replacing the first. The proxy file
    // is the same in both rounds, so the different errors come from the version alone.
    for (int64_t version : {2, 1}) {
        descriptor.version = version;
        tessarine::storeCloudMountDescriptor(descriptor);
        // Declares 16384 * 512 = 8388608 bytes, read-only.
        auto file = tessarine::fskit::FileBlockResource::open(proxy, {"loop9", 512, 512, 16384, false});
        ASSERT_TRUE(file.ok());
        FileSystemServices services;
        services.registry = std::make_shared<FakeRegistryPort>();
        // Uses the real loader where the test above returns a prepared descriptor, so storing,
        // reading and the version check are covered together.
        services.loadCloudMountDescriptor = [](const Uuid& id) { return tessarine::loadCloudMountDescriptor(id); };
        auto fs = std::make_shared<TessarineFileSystem>(std::move(services));
        auto loaded = answer<VolumeRef>([&](Reply<VolumeRef> r) { fs->loadResource(file.value(), {}, r); });
        TessarineFileSystemAccess::drain(*fs);
        ASSERT_FALSE(loaded.ok());
        // Found: the cloud backing is what is missing; another version is no registration.
        EXPECT_TRUE(loaded.error().isPOSIX(version == 1 ? ENOTSUP : ESTALE)) << version;
    }
}

// The bytes of a local file as a cloud drive would serve them.
class FileCloudReader final : public tessarine::CloudRandomAccessReader {
public:
    // `size`: the length the drive claims, the file's own when none.
    explicit FileCloudReader(const std::string& path, std::optional<uint64_t> size = std::nullopt)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(size.value_or(std::filesystem::file_size(path))) {}
    // The descriptor is closed here and not in close(), which merely counts. A late read after
    // close() therefore still has a valid descriptor.
    ~FileCloudReader() override { ::close(fd_); }
    uint64_t length() const noexcept override { return size_; }
    // The request is noted before the read, so one that comes back short is listed too. The lock
    // covers the set alone: pread() takes its own offset and moves no shared position, so reads
    // may run side by side.
    tessarine::CloudBytes read(uint64_t offset, uint64_t length, std::stop_token) override {
        {
            std::lock_guard lock(offsetsLock_);
            offsets_.insert({offset, length});
        }
        tessarine::CloudBytes bytes(length);
        // The buffer shrinks to what arrived, and an error or the end of the file gives no bytes.
        // With a 1000-byte file and a claimed length of 1 MiB, a request for 262144 bytes at
        // offset 0 returns 1000.
        const ssize_t got = ::pread(fd_, bytes.data(), length, off_t(offset));
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    }
    void close() override { ++closes; }
    // Every (offset, length) asked for.
    std::set<std::pair<uint64_t, uint64_t>> requests() {
        // Returns a copy made under the lock, so the caller can walk through it while reads go on.
        std::lock_guard lock(offsetsLock_);
        return offsets_;
    }
    std::atomic<int> closes{0};

private:
    std::mutex offsetsLock_;
    // A set, so a range asked for twice appears once. It tells which ranges were read, not how
    // often.
    std::set<std::pair<uint64_t, uint64_t>> offsets_;
    int fd_;
    // May be larger than the file, which is how a drive that promises more than it delivers is
    // imitated.
    uint64_t size_;
};

// A registered proxy is loaded as a read-only volume whose engine reads the
// cloud file through the cloud backing: a mount's backing, which the probe's
// blocks serve; unloading closes the reader and deletes the mount's records.
// A drive that answers short leaves the backing's failure in the probe's record.
TEST(BlockDeviceVolume, ARegisteredCloudProxyIsReadThroughItsBacking) {
    BlockScratch scratch;
    const std::string container = scratch.file("cloud.tvc");
    makeBlockContainer(container, blockSourceTree());
    const std::string head = scratch.file("head.bin");
    std::filesystem::create_directory(scratch.file("cache"));
    {
        std::ofstream out(head, std::ios::binary);
        // 1000 bytes, far fewer than the first read asks for.
        out << std::string(1000, 'h');
    }
    for (const bool answersWhole : {true, false}) {
        SCOPED_TRACE(answersWhole ? "whole answers" : "short answers");
        // A mount of its own: the cache folder keeps what the first one stored.
        const Uuid mountID = randomUuid();
        const std::string image = scratch.file("proxy.tvmproxy");
        {
            const auto head = tessarine::cloudProxyContents(mountID);
            std::ofstream out(image, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        }
        // Brings the image to the 2048 blocks of 512 bytes declared below.
        std::filesystem::resize_file(image, 1u << 20);
        auto file = tessarine::fskit::FileBlockResource::open(image, {"loop9", 512, 512, 2048, false});
        ASSERT_TRUE(file.ok());

        // The cache and the pressure source are handed to the backings as plain pointers. Being
        // declared before `fs`, they are destroyed after it.
        tessarine::CloudBootstrapCache cache({.directoryOverride = scratch.file("cache")});
        tessarine::FakeMemoryPressureSource pressure;
        std::vector<bool> forMount;
        std::vector<std::shared_ptr<FileCloudReader>> readers;
        std::vector<tessarine::CloudMountFailureRecord> records;
        int deletions = 0;
        auto registry = std::make_shared<FakeRegistryPort>();
        // Filed under the mount ID, not under the container's identifier. This is the password the
        // volume has to open the storage with.
        registry->mountTokens[mountID.text()] = "pw";
        FileSystemServices services;
        services.registry = registry;
        services.loadCloudMountDescriptor = [&](const Uuid& id) -> std::optional<CloudMountDescriptor> {
            return CloudMountDescriptor{
                1, id, {tessarine::CloudProviderKind::dropbox, "account", "id:f", "Vault.tvc", 1u << 20, "r"}, 0};
        };
        // Called once by the probe and once by the load, with `mount` telling which. Each call
        // gets a reader of its own, so the requests of the two phases can be compared afterwards.
        services.makeCloudBacking = [&](const CloudMountDescriptor& descriptor, bool mount) {
            forMount.push_back(mount);
            readers.push_back(answersWhole ? std::make_shared<FileCloudReader>(container)
                                           : std::make_shared<FileCloudReader>(head, 1u << 20));
            tessarine::fsextension::CloudReadOnlyBacking::Options options;
            // Derived from the descriptor, so probe and mount share one identity in the cache.
            // Without that the mount could not find the blocks the probe stored.
            options.cacheIdentity = tessarine::fsextension::cloudCacheIdentity(descriptor);
            options.forMount = mount;
            options.bootstrapCache = &cache;
            options.memoryPressure = &pressure;
            options.records.storeFailureRecord = [&](const tessarine::CloudMountFailureRecord& r) {
                records.push_back(r);
            };
            options.records.deleteMountRecords = [&] { ++deletions; };
            return tessarine::fsextension::CloudReadOnlyBacking::make(readers.back(), std::move(options));
        };
        auto fs = std::make_shared<TessarineFileSystem>(std::move(services));
        auto probed = answer<ProbeResult>([&](Reply<ProbeResult> r) { fs->probeResource(file.value(), r); });
        ASSERT_TRUE(probed.ok());
        // The probe itself succeeds and answers notRecognized in both rounds, so this result does
        // not tell a short answer from a whole one. The failure record does.
        EXPECT_EQ(probed.value().kind, ProbeResult::Kind::notRecognized);
        if (!answersWhole) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].code, tessarine::CloudMountFailureCode::provider);
            // 1000 is the size of the short file and 262144 (256 KiB) the length of the request
            // that came up short.
            EXPECT_EQ(records[0].message, "The cloud returned 1000 bytes; 262144 were required.");
            EXPECT_EQ(records[0].mountID, mountID);
            // Nothing has been loaded in this round, so there is nothing to unload.
            continue;
        }
        EXPECT_TRUE(records.empty());
        auto loaded = answer<VolumeRef>([&](Reply<VolumeRef> r) { fs->loadResource(file.value(), {}, r); });
        ASSERT_TRUE(loaded.ok());
        // The probe comes first and asks for a backing that is not for a mount; the load then asks
        // for one that is.
        EXPECT_EQ(forMount, (std::vector<bool>{false, true}));
        auto volume = TessarineFileSystemAccess::storageVolume(*fs);
        ASSERT_TRUE(volume);
        ASSERT_TRUE(std::holds_alternative<tessarine::fsextension::CloudSource>(volume->source()));
        EXPECT_TRUE(volume->isReadOnly());
        ASSERT_TRUE(answer<ItemRef>([&](Reply<ItemRef> r) { volume->activate({}, r); }).ok());
        // Activation uses up the password entry, so none is left for a second use.
        EXPECT_TRUE(registry->mountTokens.empty());
        auto session = volume->currentSession();
        ASSERT_TRUE(session);
        expectTreeReadsBack(*session);
        // Drops the test's hold on the session before the unload.
        session.reset();
        EXPECT_TRUE(records.empty());
        // The mount fetched none of the metadata blocks the probe stored;
        // file contents come in whole windows, which no probe stores.
        ASSERT_EQ(readers.size(), 2u);
        // Lengths are left out on purpose: a block counts as fetched again if its offset matches,
        // whatever length was asked for.
        std::set<uint64_t> probeOffsets;
        for (const auto& [offset, length] : readers[0]->requests()) probeOffsets.insert(offset);
        EXPECT_FALSE(probeOffsets.empty());
        // Requests of exactly the content window size are file contents and are skipped. Any other
        // request by the mount must begin where the probe did not read, or the cache was not used.
        for (const auto& [offset, length] : readers[1]->requests())
            if (length != tessarine::fsextension::CloudReadOnlyBacking::kContentWindowSize) {
                EXPECT_EQ(probeOffsets.count(offset), 0u) << offset;
            }
        EXPECT_TRUE(answerVoid([&](Reply<> r) { fs->unloadResource(file.value(), {}, r); }).ok());
        // Unloading must not open a further reader, or the next check would look at the wrong one.
        ASSERT_EQ(readers.size(), 2u);
        // Exactly one close: neither left open nor closed twice.
        EXPECT_EQ(readers.back()->closes.load(), 1);
        EXPECT_EQ(deletions, 1);
    }
}

// A container made by the engine, attached read-write to a loop device;
// detached and removed however the test ends.
class AttachedBlockContainer {
public:
    // Returns the first obstacle found, or an empty string when the test can run. Root comes
    // first, since the other conditions are of no use without it.
    static std::string skipReason() {
        if (geteuid() != 0) return "needs root to attach loop devices";
        if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
        if (!tessarine::testing::programExists("losetup")) return "needs losetup";
        return mountSkipReason();
    }
    explicit AttachedBlockContainer(const std::map<std::string, std::vector<uint8_t>>& tree) {
        container_ = scratch_.file("storage.tvc");
        makeBlockContainer(container_, tree);
        std::string device;
        // Takes the first free loop device and prints its name. On failure `device_` stays empty,
        // which the test has to check, since a constructor cannot use ASSERT.
        if (tessarine::testing::runProgram({"losetup", "-f", "--show", container_}, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
    }
    // The body runs before the members are destroyed, so the device is detached before `scratch_`
    // deletes the container under it.
    ~AttachedBlockContainer() { detach(); }
    AttachedBlockContainer(const AttachedBlockContainer&) = delete;
    AttachedBlockContainer& operator=(const AttachedBlockContainer&) = delete;

    // Called by the test and again by the destructor. Clearing the name keeps the second call from
    // naming a device that may serve another file by then.
    void detach() {
        tessarine::testing::detachLoopServing(device_, container_);
        device_.clear();
    }
    const std::string& device() const { return device_; }
    const std::string& container() const { return container_; }

private:
    // Declared before `container_`, whose path lies inside it.
    BlockScratch scratch_;
    std::string container_, device_;
};

// A file that cannot be opened gives an empty vector, the same as an empty file. The test
// therefore also compares the sets of names, or a missing "/docs/deep/empty" would go unnoticed.
std::vector<uint8_t> blockFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host mounts the loop device as a block resource: the mounted tree is the
// source tree, and a file written through the mount is in the container once
// the device is unloaded and detached.
TEST(BlockDeviceVolume, LoopDeviceMountServesTheSourceTreeAndWritesBack) {
    if (auto reason = AttachedBlockContainer::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    const auto tree = blockSourceTree();
    // Lives outside the inner block, so the device outlasts the mount on it.
    AttachedBlockContainer attached(tree);
    ASSERT_FALSE(attached.device().empty());
    // 70000 bytes are 17 pages of 4096 and 368 bytes more, so the last page is written in part.
    const auto written = session_test::pattern(70000, 41);
    {
        // The registration is computed from the bytes read through the loop device, the same ones
        // the module will see.
        MountedStorage mounted(attached.device(), false, blockRegistry(attached.device(), "Loop Vault"));
        ASSERT_TRUE(mounted.mounted()) << mounted.readyLine();
        const std::string root = mounted.mountPoint();
        std::set<std::string> seen;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // Cutting off the root leaves the leading slash, so root + "/docs/a.bin" becomes
            // "/docs/a.bin" and matches the keys of the tree.
            const std::string inside = entry.path().string().substr(root.size());
            if (entry.is_regular_file()) seen.insert(inside);
        }
        std::set<std::string> expected;
        for (const auto& [path, bytes] : tree) {
            expected.insert(path);
            EXPECT_EQ(blockFileBytes(root + path), bytes) << path;
        }
        // Equality of the sets also rules out extra files in the mount, which the loop over the
        // tree could not notice.
        EXPECT_EQ(seen, expected);
        {
            // The block closes the stream, so its buffer has reached the kernel before the fsync
            // below.
            std::ofstream out(root + "/docs/new.bin", std::ios::binary);
            out.write(reinterpret_cast<const char*>(written.data()), std::streamsize(written.size()));
        }
        // fsync() concerns the file and not the descriptor that wrote it, so one opened for
        // reading will do.
        const int fd = ::open((root + "/docs/new.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
        // Checked here because the result would be lost if the unmount were left to the
        // destructor.
        EXPECT_EQ(mounted.unmount(), 0);
    }
    // After the unmount and before the engine opens the container, so that the file is read
    // without the loop device on top of it.
    attached.detach();
    EXPECT_EQ(storedFile(attached.container(), "/docs/new.bin"), written);
    // A file from the original tree must have come through the mount and the write beside it
    // unchanged.
    EXPECT_EQ(storedFile(attached.container(), "/large.bin"), tree.at("/large.bin"));
}

}  // namespace
}  // namespace fsextension_test
