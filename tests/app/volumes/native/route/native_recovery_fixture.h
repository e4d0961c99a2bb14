#pragma once

// The launch-time recovery over real files: session records written by the
// journal in a data folder of the test's own, the lifecycle locks beside
// them, and a live lock holder in a process of its own. The session
// operations are recording fakes, except `persist`, which writes the record
// as the application does and lets the recovery lock go once the session is
// closed with nothing left to finalize.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QCoro/QCoroTask>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/runtime/next_turn.h"
#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/route/native_session_recovery.h"
#include "app/volumes/volume_manager.h"
#include "sector/native/native_tvc_journal.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/fake_system.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_native_session_operations.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine::testing {

// The journal and the lifecycle lock refuse the main actor: the test's own
// file work runs on a thread of its own.
template <class Work>
auto offMainActor(Work work) {
    return std::async(std::launch::async, std::move(work)).get();
}

// Whether some open file holds the exclusive lock on `path`.
inline bool lockIsHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A live lifecycle owner: util-linux flock holding the lock file while its
// command sleeps, in a process group of its own so that stopping it (by its
// pid) ends both. The lock file is made first as the lock wants it (0600).
// A command in a process group of its own, killed with its children when
// it goes.
class SpawnedCommand {
public:
    explicit SpawnedCommand(std::vector<std::string> words) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> arguments;
        for (std::string& word : words) arguments.push_back(word.data());
        arguments.push_back(nullptr);
        if (posix_spawnp(&pid_, arguments[0], nullptr, &attributes, arguments.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~SpawnedCommand() { stop(); }
    SpawnedCommand(const SpawnedCommand&) = delete;
    SpawnedCommand& operator=(const SpawnedCommand&) = delete;

    bool started() const { return pid_ > 0; }
    // Ends the command and its children, and waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Another process holding a session's lifecycle lock.
class LiveLockHolder : public SpawnedCommand {
public:
    explicit LiveLockHolder(const std::string& lockPath)
        : SpawnedCommand((prepare(lockPath),
                          std::vector<std::string>{"flock", "--exclusive", "--close", lockPath, "sleep", "120"})) {}

private:
    static void prepare(const std::string& lockPath) {
        const int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            ::close(fd);
        }
    }
};

// A process started with a lifecycle owner's arguments for `request`, as an
// owner is before it takes the session's lock.
class StandInOwner : public SpawnedCommand {
public:
    explicit StandInOwner(const std::string& request)
        : SpawnedCommand({"bash", "-c", "sleep 120; true", "--retire-native-tvc", request, "identity"}) {}
};

inline const Uuid kRecoveryRequest = *Uuid::parse("3C2B1A09-8F7E-4D6C-9B5A-493827160504");
inline const Uuid kRecoverySecondRequest = *Uuid::parse("7A6B5C4D-3E2F-4A1B-8C0D-9E8F7A6B5C4D");

inline TVCSectorGeometry recoveryGeometry() {
    TVCSectorGeometry geometry;
    geometry.size = 1 << 20;
    geometry.sectorSize = 512;
    geometry.mode = TVCSectorGeometry::kModeXTS;
    return geometry;
}

inline SectorProbeRegistration recoveryRegistration(const Uuid& request, bool readOnly) {
    SectorProbeRegistration registration = nativeRegistrationFor(request);
    registration.readOnly = readOnly;
    registration.nativeMountBaseName = "Projects (2)";
    const std::string geometry = nlohmann::json(recoveryGeometry()).dump();
    registration.geometry.assign(geometry.begin(), geometry.end());
    return registration;
}

// A session an earlier process left mounted: service, image and one volume.
inline NativeSessionSnapshot mountedRecoveryRecord(const Uuid& request, bool readOnly = true,
                                                   const std::string& source = "/srv/a/Projects.tvc") {
    NativeSessionSnapshot snapshot(request, StorageURL::fileURL(source));
    snapshot.phase = NativeTVCSessionPhase::mounted;
    snapshot.registration = recoveryRegistration(request, readOnly);
    const NativeTVCServiceMount service = FakeNativeOwner::serviceMount();
    snapshot.serviceURL = service.url;
    snapshot.serviceIdentity = service.identity;
    snapshot.image = FakeNativeOwner::image();
    snapshot.volumes = {{"/dev/loop9p1", "0C2E", "ext4", StorageURL::fileURL("/media/u/Projects (2)")}};
    return snapshot;
}

// The session operations of a retiring session, recorded by name.
class RecoveryOperations {
public:
    std::vector<std::string> calls;
    std::set<std::string> failing;
    // What each retiring session was bound to, in order.
    std::vector<NativeSessionBinding> bindings;
    std::vector<std::optional<NativeTVCTransportImage>> transportCells;

    std::shared_ptr<NativeSessionOperations> operations() {
        NativeSessionScripts o;
        o.detachImage = [this](NativeSessionContext c, auto, auto, auto, auto) { return done("detachImage", c); };
        o.unmountService = [this](NativeSessionContext c, auto, auto, auto) { return done("unmountService", c); };
        o.retireRegistration = [this](NativeSessionContext c, auto) { return done("retireRegistration", c); };
        o.releaseSource = [this](NativeSessionContext c) { return done("releaseSource", c); };
        o.detachTransport = [this](NativeSessionContext c, auto, auto) { return done("transport.detach", c); };
        o.finalizeRegistration = [this](NativeSessionContext c, auto) { return done("finalizeRegistration", c); };
        o.persist = [this](NativeSessionContext c, NativeSessionSnapshot snapshot) {
            return persist(std::move(c), std::move(snapshot));
        };
        return scriptedNativeSessionOperations(std::move(o));
    }

private:
    void bind(const NativeSessionContext& context) {
        if (!bindings.empty() && bindings.back().recordURL == context.binding->recordURL) return;
        bindings.push_back(*context.binding);
        transportCells.push_back(context.cells->transportImage);
    }

    QCoro::Task<> done(std::string name, NativeSessionContext context) {
        bind(context);
        calls.push_back(name);
        co_await nextTurn();
        if (failing.contains(name)) throw InjectedFailure(name);
    }

    // As the application's store: an equal record is not written again; a
    // session closed with nothing to finalize lets its recovery lock go.
    QCoro::Task<> persist(NativeSessionContext context, NativeSessionSnapshot snapshot) {
        bind(context);
        calls.push_back("persist:" + phaseText(snapshot.phase));
        if (context.cells->lastWritten == snapshot) co_return;
        auto write = [text = snapshot.encode(), url = context.binding->recordURL] {
            NativeTVCJournal::write(text, url);
        };
        QCoro::Task<> writing = runBlockingWork(WorkPriority::userInitiated, std::move(write));
        co_await std::move(writing);
        context.cells->lastWritten = snapshot;
        if (snapshot.phase != NativeTVCSessionPhase::closed || snapshot.retiredRegistration) co_return;
        if (auto lock = context.manager->takeNativeRecoveryLock(snapshot.requestID)) {
            auto release = [lock] { lock->release(); };
            QCoro::Task<> releasing = runBlockingWork(WorkPriority::userInitiated, std::move(release));
            co_await std::move(releasing);
        }
    }
};

// A manager over a FakeSystem whose recovery neighbour is the real one,
// session records in a data folder of the test's own.
class RecoveryFixture {
    // First made, last gone: the manager lets its locks go before the folder goes.
    TemporaryFolder folder_;
    ScopedEnvironment data_;

public:
    RecoveryFixture() : data_("XDG_DATA_HOME", (folder_.path() + "/data").c_str()) { relaunch(); }

    // A new manager, as at the next launch.
    void relaunch() {
        manager.reset();
        VolumeManager::Environment environment;
        environment.clock = &fake.clock;
        environment.neighbours = fake.neighbours();
        fake.nativeSessions.recoverNativeSessions = [recovery = operations.operations()](VolumeManager& manager) {
            return recoverNativeSessions(manager, recovery);
        };
        environment.defaults.emplace(std::filesystem::path(folder_.path()) / "defaults.json");
        manager = std::make_unique<VolumeManager>(
            fake.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }

    std::vector<VolumeEjectFailure> recover() { return QCoro::waitFor(manager->recoverNativeSessions()); }

    std::string sessions() const { return folder_.path() + "/data/com.ombrix.tessarinemount/NativeTVCSessions"; }
    StorageURL recordURL(const Uuid& request) const {
        return StorageURL::fileURL(sessions() + "/" + request.text() + ".json");
    }
    std::string lockPath(const Uuid& request) const { return sessions() + "/" + request.text() + ".lock"; }

    // Writes the record as a session would.
    void write(const NativeSessionSnapshot& snapshot) const {
        const StorageURL url = recordURL(snapshot.requestID);
        offMainActor([&] {
            nativeSessionDirectory();
            NativeTVCJournal::write(snapshot.encode(), url);
        });
    }
    // Writes any bytes under any name in the session folder.
    std::string writeFile(const std::string& name, const std::string& text) const {
        offMainActor([] { return nativeSessionDirectory(); });
        const std::string path = sessions() + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // The stored record, none when there is no file.
    std::optional<NativeSessionSnapshot> stored(const Uuid& request) const {
        std::ifstream in(recordURL(request).path(), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return NativeSessionSnapshot::decode(text.str());
    }
    // The names in a folder.
    static std::set<std::string> names(const std::string& folder) {
        std::set<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            found.insert(entry.path().filename().string());
        return found;
    }

    std::string log() const { return manager->log().toStdString(); }
    bool logged(const std::string& line) const { return log().find("] " + line) != std::string::npos; }

    FakeSystem fake;
    RecoveryOperations operations;
    std::unique_ptr<VolumeManager> manager;
};

}  // namespace tessarine::testing
