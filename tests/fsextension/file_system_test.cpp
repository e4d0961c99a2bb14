/*
 * Runs the file system module through probe, load, check, unload and format, and compares its
 * replies, its log lines and the number of security-scoped accesses still held. Most tests create
 * scratch files, put registrations into the rig's registry and then make the calls in the order a
 * mount would. The access count ties the steps together: it rises with a load and must be back at
 * zero after an unload or a failed load. The exit status of the command-line host is tested too,
 * once with the real module and once with a stub whose unload fails on demand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fsextension/tessarine_file_system.h"
#include "platform/fskit/host.h"
#include "platform/random/random_uuid.h"
#include "registry/storage_identity.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/module_rig.h"
#include "tests/support/scoped_platform_override.h"

namespace fsextension_test {
namespace {

using tessarine::fsextension::PathView;

// Neither a path nor a URL resource, so the module has to turn it down by type. The type name
// returned here reappears in the log line of a failed load.
class OtherResource final : public Resource {
public:
    std::string typeName() const override { return "FSOtherResource"; }
};

// A scratch folder with a storage file and a file that is none.
struct StorageFiles {
    StorageFiles() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // and it is copied to directory only afterwards.
        char pattern[] = "/tmp/tessarine-module-XXXXXX";
        EXPECT_TRUE(mkdtemp(pattern));
        directory = pattern;
        notAStorage = directory + "/plain.bin";
        std::ofstream(notAStorage) << std::string(10, 'x');
    }
    ~StorageFiles() {
        // With an error_code, remove_all reports a file system failure instead of throwing, and an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string directory, notAStorage;
    session_test::FilledStorage storage{session_test::Kind::fat};
};

TEST(TessarineFileSystemModule, ClassificationOfResources) {
    StorageFiles files;
    ModuleRig rig;
    auto path = std::make_shared<PathURLResource>(files.storage.path(), true);
    auto view = rig.fs->resourceView(path, true);
    ASSERT_TRUE(std::holds_alternative<PathView>(view));
    EXPECT_TRUE(std::get<PathView>(view).writable);
    EXPECT_EQ(TessarineFileSystem::displayName(PathView{"/a/b/My Vault.tvc"}), "My Vault");
    EXPECT_EQ(TessarineFileSystem::containerIdentifier(view), identifierOfFile(files.storage.path()));
    // A file that cannot be read is named from no bytes at all.
    EXPECT_EQ(TessarineFileSystem::containerIdentifier(PathView{files.directory + "/missing"}),
              tessarine::storageIdentifier({}));

    // Expects the classification to throw. A call that returns would otherwise pass unnoticed, so
    // it is recorded as a failure; the type name in the messages tells which resource was being
    // tried.
    auto expectPOSIX = [&](ResourceRef resource, int code) {
        try {
            rig.fs->resourceView(resource, false);
            ADD_FAILURE() << "classified " << resource->typeName();
        } catch (const tessarine::Error& error) {
            EXPECT_EQ(error.errorDomain(), std::string(kPOSIXErrorDomain)) << resource->typeName();
            EXPECT_EQ(error.errorCode(), code) << resource->typeName();
        }
    };
    expectPOSIX(std::make_shared<GenericURLResource>("tessarine-cloud://mount/x"), EINVAL);
    expectPOSIX(std::make_shared<OtherResource>(), ENODEV);
    {
        // URL resources before the version that accepts them.
        ScopedPlatformOverride older(Platform::Version{25, 4}, false);
        // The path accepted above now gives ENODEV, and the cloud address changes from EINVAL to
        // ENODEV, so the version counts before the kind of URL. The override ends with this block.
        expectPOSIX(path, ENODEV);
        expectPOSIX(std::make_shared<GenericURLResource>("tessarine-cloud://mount/x"), ENODEV);
    }
}

// A probe names a storage after the application's registration, and only a
// registered storage is recognised.
TEST(TessarineFileSystemModule, ProbeNaming) {
    StorageFiles files;
    ModuleRig rig;
    auto storage = std::make_shared<PathURLResource>(files.storage.path(), false);
    const tessarine::Uuid id = identifierOfFile(files.storage.path());
    const std::string name = std::filesystem::path(files.storage.path()).stem();

    // An unknown storage is an answer, not an error: the reply is ok and its kind says
    // notRecognized.
    auto unregistered = rig.probe(storage);
    ASSERT_TRUE(unregistered.ok());
    EXPECT_EQ(unregistered.value().kind, ProbeResult::Kind::notRecognized);
    EXPECT_TRUE(
        rig.logged("probe " + name + ": identifier " + id.text() + " not registered by the app; not recognized"));

    rig.registry->registrations[id.text()] = {"Family Photos", "pw", std::nullopt, std::nullopt};
    auto registered = rig.probe(storage);
    ASSERT_TRUE(registered.ok());
    EXPECT_EQ(registered.value().kind, ProbeResult::Kind::usable);
    EXPECT_EQ(registered.value().name, "Family Photos");
    EXPECT_EQ(registered.value().containerIdentifier, FSUuid{id.bytes()});
    EXPECT_TRUE(rig.logged("probe " + name + ": identifier " + id.text() + " registered as Family Photos"));
    // Asked from the engine here instead of written as a number, so the test holds for whichever
    // code from zero up the engine gives.
    const int32_t code = tessarine::StorageSession::probe(files.storage.path()).code;
    EXPECT_GE(code, 0);
    EXPECT_TRUE(rig.logged("probe " + name + ": engine code " + std::to_string(code)));
    // A probe spends nothing.
    EXPECT_EQ(rig.registry->registrations.count(id.text()), 1u);

    // Too short to hold a header: the engine answers a negative code.
    ASSERT_LT(tessarine::StorageSession::probe(files.notAStorage).code, 0);
    auto plain = rig.probe(std::make_shared<PathURLResource>(files.notAStorage, false));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().kind, ProbeResult::Kind::notRecognized);
    EXPECT_EQ(securityScopedAccessCount(), 0);

    // The host prints the probe and exits 1 for a storage it does not recognise.
    auto run = [&](const std::string& source, std::string& printed) {
        HostEnvironment environment;
        environment.ownsProcess = false;
        environment.printLine = [&](const std::string& line) { printed += line; };
        // Builds a new module for each run. It is given the rig's registry, so what the test
        // registers there decides the exit status.
        environment.makeFileSystem = [&] {
            FileSystemServices services;
            services.registry = rig.registry;
            return std::make_shared<TessarineFileSystem>(std::move(services));
        };
        return runHost({"probe", source}, environment);
    };
    std::string printed;
    EXPECT_EQ(run(files.storage.path(), printed), 0);
    EXPECT_NE(printed.find("\"name\":\"Family Photos\""), std::string::npos) << printed;
    // Takes the same file from exit 0 to exit 1. The text is emptied as well, since printLine
    // appends and the next search must see the second run alone.
    rig.registry->registrations.clear();
    printed.clear();
    EXPECT_EQ(run(files.storage.path(), printed), 1);
    EXPECT_NE(printed.find("notRecognized"), std::string::npos) << printed;
}

// Load builds the storage volume under the registered name or "volname";
// unload gives back what load took; a failed load keeps nothing.
TEST(TessarineFileSystemModule, LoadAndUnloadOfAStorageVolume) {
    StorageFiles files;
    const tessarine::Uuid id = identifierOfFile(files.storage.path());
    auto storage = std::make_shared<PathURLResource>(files.storage.path(), true);
    struct Case {
        std::vector<std::string> options;
        bool registered;
        std::string expected;
    };
    const std::string fileName = std::filesystem::path(files.storage.path()).stem();
    // The order of precedence: volname wins over the registered name, which wins over the file's
    // stem. An empty volname counts as given, so the last case expects an empty name and not
    // "Vault".
    const Case cases[] = {
        {{}, true, "Vault"},
        {{}, false, fileName},
        {{"-o", "volname=Other"}, true, "Other"},
        {{"-o", "volname="}, true, ""},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps registrations and loaded volumes from carrying over.
        ModuleRig rig;
        if (c.registered) rig.registry->registrations[id.text()] = {"Vault", "pw", std::nullopt, std::nullopt};
        auto loaded = rig.load(storage, c.options);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        EXPECT_EQ(loaded.value()->name().string(), c.expected);
        EXPECT_EQ(loaded.value()->volumeIdentifier(), FSUuid{id.bytes()});
        EXPECT_EQ(rig.fs->containerStatus(), ContainerStatus::ready);
        // A loaded volume holds one access until its unload, which also drops the volume.
        EXPECT_EQ(securityScopedAccessCount(), 1);
        EXPECT_FALSE(TessarineFileSystemAccess::storageVolume(*rig.fs)->isReadOnly());
        ASSERT_TRUE(rig.unload(storage).ok());
        EXPECT_EQ(securityScopedAccessCount(), 0);
        EXPECT_EQ(TessarineFileSystemAccess::storageVolume(*rig.fs), nullptr);
    }

    ModuleRig rig;
    // Unloading nothing only logs.
    ASSERT_TRUE(rig.unload().ok());
    EXPECT_TRUE(rig.logged("unloadResource"));
    // The resource decides: made with false, it stays read-only even when the options ask for
    // "rw".
    auto readOnly = rig.load(std::make_shared<PathURLResource>(files.storage.path(), false), {"-o", "rw"});
    ASSERT_TRUE(readOnly.ok());
    EXPECT_TRUE(TessarineFileSystemAccess::storageVolume(*rig.fs)->isReadOnly());
    ASSERT_TRUE(rig.unload().ok());
    {
        // Access to the resource is refused inside this block, so the load ends with EACCES. The
        // override is gone before the next load, which has to fail for its type instead.
        ScopedPlatformOverride refused(std::nullopt, true);
        auto failed = rig.load(storage);
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().isPOSIX(EACCES));
        EXPECT_TRUE(rig.logged("cannot access security-scoped URL " + files.storage.path()));
    }
    auto other = rig.load(std::make_shared<OtherResource>());
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.error().isPOSIX(ENODEV));
    EXPECT_TRUE(
        rig.logged("could not initialize FSOtherResource: " + tessarine::PlatformError::posix(ENODEV).description()));
    // Checked after both failed loads, to show that neither kept an access or a volume.
    EXPECT_EQ(securityScopedAccessCount(), 0);
    EXPECT_EQ(TessarineFileSystemAccess::storageVolume(*rig.fs), nullptr);
}

// A ".tvc" file that the application handed over goes to the raw volume,
// never to the engine, and its probe and check say so.
TEST(TessarineFileSystemModule, HandedOverContainer) {
    StorageFiles files;
    // The upper-case extension shows that letter case does not matter for a hand-over.
    const std::string tvc = files.directory + "/Handed.TVC";
    std::filesystem::copy_file(files.storage.path(), tvc);
    int fd = ::open(tvc.c_str(), O_RDONLY | O_CLOEXEC);
    // The identity comes from the open file, while the module is given just the path. It has to
    // arrive at the same source key, or it would not find the registration made below.
    auto identity = tessarine::SectorProbeSourceIdentity::fromDescriptor(fd);
    ::close(fd);
    tessarine::SectorProbeRegistration registration;
    registration.version = 4;
    registration.requestID = tessarine::randomUuid();
    registration.identifier = identity.identifier;
    // The registration changes while the resource stays unwritable, so the two rounds differ in
    // what was asked for, not in what the resource allows.
    for (bool readOnly : {true, false}) {
        registration.readOnly = readOnly;
        ModuleRig rig;
        rig.registry->sectorRegistrations[identity.sourceKey()] = registration;
        auto resource = std::make_shared<PathURLResource>(tvc, false);
        auto probed = rig.probe(resource);
        ASSERT_TRUE(probed.ok());
        EXPECT_EQ(probed.value().name, "Tessarine RAW " + registration.requestID.text());
        EXPECT_EQ(probed.value().containerIdentifier, FSUuid{registration.requestID.bytes()});
        for (auto& line : rig.lines) EXPECT_EQ(line.find("engine code"), std::string::npos) << line;

        auto loaded = rig.load(resource);
        // The refused load keeps no access, and the same rig can load again with "-f". Either
        // branch leaves a loaded volume, which the check and unload below need.
        if (!readOnly) {
            // A read-write hand-over on a resource that cannot be written needs force.
            ASSERT_FALSE(loaded.ok());
            EXPECT_TRUE(loaded.error().isPOSIX(EROFS));
            EXPECT_EQ(securityScopedAccessCount(), 0);
            ASSERT_TRUE(rig.load(resource, {"-f"}).ok());
        } else {
            ASSERT_TRUE(loaded.ok());
            EXPECT_EQ(loaded.value(), rig.handedOver->volume());
            EXPECT_TRUE(rig.logged("loaded sector disk request=" + registration.requestID.text()));
        }
        auto [failure, task] = rig.check();
        EXPECT_FALSE(failure);
        EXPECT_EQ(task->messages, std::vector<std::string>{"Sector source binding verified."});

        // While this is set, unload fails with EBUSY and the access stays held, so a second unload
        // can finish the work. Both tries are counted, hence the 2 finishes below.
        rig.handedOver->finishFailure = EBUSY;
        auto kept = rig.unload();
        ASSERT_FALSE(kept.ok());
        EXPECT_TRUE(kept.error().isPOSIX(EBUSY));
        EXPECT_EQ(securityScopedAccessCount(), 1);
        rig.handedOver->finishFailure.reset();
        ASSERT_TRUE(rig.unload().ok());
        EXPECT_EQ(rig.handedOver->finishes, 2);
        EXPECT_EQ(securityScopedAccessCount(), 0);
    }
}

TEST(TessarineFileSystemModule, CheckAndFormat) {
    StorageFiles files;
    ModuleRig rig;
    auto [nothing, idle] = rig.check();
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->isPOSIX(ENXIO));

    ASSERT_TRUE(rig.load(std::make_shared<PathURLResource>(files.storage.path(), false)).ok());
    auto [healthy, task] = rig.check();
    EXPECT_FALSE(healthy);
    // The check puts the engine's code into its message, so the expected text is built from a
    // probe of the same file.
    const int32_t code = tessarine::StorageSession::probe(files.storage.path()).code;
    EXPECT_EQ(task->messages,
              std::vector<std::string>{"Tessarine container header OK (engine code " + std::to_string(code) + ")"});
    ASSERT_TRUE(rig.unload().ok());

    // A storage the engine does not recognise still loads; its check fails.
    ASSERT_TRUE(rig.load(std::make_shared<PathURLResource>(files.notAStorage, false)).ok());
    auto [refused, plainTask] = rig.check();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->isPOSIX(EINVAL));
    EXPECT_TRUE(plainTask->messages.empty());
    EXPECT_TRUE(rig.logged("check failed: " + tessarine::PlatformError::posix(EINVAL).description()));
    ASSERT_TRUE(rig.unload().ok());

    auto formatTask = std::make_shared<RecordingTask>();
    // Refused in the direct result, yet the task still gets a message that tells the user why.
    auto format = rig.fs->startFormat(formatTask, {});
    ASSERT_FALSE(format.ok());
    EXPECT_TRUE(format.error().isPOSIX(ENOTSUP));
    EXPECT_EQ(formatTask->messages,
              std::vector<std::string>{"Tessarine containers are created by the Tessarine Mount app, not formatted "
                                       "in place."});
    EXPECT_TRUE(rig.logged("format requested; not supported"));
}

// A module whose check passes and whose unload fails a given number of times.
class StubbornUnload final : public tessarine::fskit::UnaryFileSystem {
public:
    explicit StubbornUnload(int failures) : failures_(failures) {}
    void probeResource(const ResourceRef&, Reply<ProbeResult> reply) override { reply(ProbeResult::notRecognized()); }
    void loadResource(const ResourceRef&, const TaskOptions&, Reply<VolumeRef> reply) override {
        reply(VolumeRef(std::make_shared<TessarineVolume>(tessarine::fsextension::PathSource{"/x"}, "x", FSUuid{}, true,
                                                          std::nullopt, std::make_shared<FakeRegistryPort>())));
    }
    void unloadResource(const ResourceRef&, const TaskOptions&, Reply<> reply) override {
        ++unloads;
        // The value before the decrement decides: with 1, the first unload sees 1 and fails, and
        // the second sees 0 and succeeds.
        if (failures_-- > 0) return reply.fail(EIO);
        reply();
    }
    Result<std::shared_ptr<Progress>> startCheck(const TaskRef& task, const TaskOptions&) override {
        task->logMessage("checked");
        // Reports completion before the function returns, so the host hears of it before it has
        // the Progress.
        task->didComplete(std::nullopt);
        return std::make_shared<Progress>(1);
    }
    Result<std::shared_ptr<Progress>> startFormat(const TaskRef&, const TaskOptions&) override {
        return FSError::posix(ENOTSUP);
    }
    int unloads = 0;

private:
    int failures_;
};

// The host's check unloads after the check; a failed unload is tried once
// more, and a second failure is the exit status 3.
TEST(TessarineFileSystemModule, CheckRetriesItsUnloadOnce) {
    StorageFiles files;
    // With 0 failures there is one unload and status 0; with 1 there are two unloads and still
    // status 0; with 2 both unloads fail, no third follows, and the status is 3.
    for (int failures : {0, 1, 2}) {
        auto module = std::make_shared<StubbornUnload>(failures);
        HostEnvironment environment;
        environment.ownsProcess = false;
        environment.printLine = [](const std::string&) {};
        // Hands out the module made above, so that its counter can be read after runHost returns.
        environment.makeFileSystem = [module] { return module; };
        EXPECT_EQ(runHost({"check", files.notAStorage}, environment), failures < 2 ? 0 : 3) << failures;
        EXPECT_EQ(module->unloads, failures == 0 ? 1 : 2);
    }
}

}  // namespace
}  // namespace fsextension_test
