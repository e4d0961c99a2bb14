// Activation, mount, unmount, deactivation, synchronisation and the root markers.
#include <algorithm>
#include <chrono>

#include "fsextension/volume_operation.h"

namespace tessarine::fsextension {

using namespace fskit;

namespace {

// The root artefacts in the order the clean-up removes them.
const char* const kRootArtefactPaths[] = {"/.fseventsd",
                                          "/.TemporaryItems",
                                          "/.Spotlight-V100",
                                          "/.Trashes",
                                          "/.DocumentRevisions-V100",
                                          "/.apdisk",
                                          "/.com.apple.timemachine.donotpresent",
                                          "/.DS_Store",
                                          "/.metadata_never_index"};

// A list-view settings file of this project's own making: a tagged record
// that asks file managers to open the root in list view.
const uint8_t kListViewTemplate[] = {'T', 'S', 'V', 'S', 0,   1,   0,   0,   'v', 'i', 'e', 'w', 0,   0,   0,   4,
                                     'l', 'i', 's', 't', 's', 'o', 'r', 't', 0,   0,   0,   4,   'n', 'a', 'm', 'e'};

void markHidden(VolumeSession& session, const std::string& path) {
    if (auto entry = session.stat(path)) {
        entry->attributes = entry->attributes | StorageEntry::Attributes::hidden();
        session.setStat(path, *entry);
    }
}

}  // namespace

std::span<const uint8_t> finderListViewTemplate() { return kListViewTemplate; }

void TessarineVolume::createRootMarkers(VolumeSession& session) {
    if (session.isReadOnly()) return;
    if (!session.exists("/.metadata_never_index")) {
        try {
            session.createFile("/.metadata_never_index");
            createdMarkers_.push_back("/.metadata_never_index");
            markHidden(session, "/.metadata_never_index");
            log("created Spotlight exclusion marker");
        } catch (const Error& error) {
            log("could not create Spotlight exclusion marker: " + error.description());
        }
    }
    if (!session.exists("/.DS_Store")) {
        try {
            session.writeFile("/.DS_Store", finderListViewTemplate());
            createdMarkers_.push_back("/.DS_Store");
            markHidden(session, "/.DS_Store");
            log("created Finder list-view settings");
        } catch (const Error& error) {
            log("could not create Finder list-view settings: " + error.description());
        }
    }
    if (!session.exists("/.fseventsd/no_log")) {
        if (!session.exists("/.fseventsd")) {
            try {
                session.createDirectory("/.fseventsd");
                createdMarkers_.push_back("/.fseventsd");
            } catch (const Error& error) {
                log("could not create .fseventsd: " + error.description());
                return;
            }
        }
        try {
            session.createFile("/.fseventsd/no_log");
            createdMarkers_.push_back("/.fseventsd/no_log");
            markHidden(session, "/.fseventsd/no_log");
            log("created .fseventsd/no_log");
        } catch (const Error& error) {
            log("could not create .fseventsd/no_log: " + error.description());
        }
    }
}

// Removes only the markers this volume created while it was mounted: files
// the user made under the same names, and anything that was there before the
// mount, stay.
void TessarineVolume::cleanupRootArtefacts() {
    std::shared_ptr<VolumeSession> session;
    std::vector<std::string> created;
    {
        std::lock_guard lock(stateLock_);
        session = session_;
        created = createdMarkers_;
    }
    if (!session || session->isReadOnly()) return;
    auto start = std::chrono::steady_clock::now();
    auto wasCreated = [&](const std::string& path) {
        return std::find(created.begin(), created.end(), path) != created.end();
    };
    std::vector<std::string> removed;
    for (const char* artefact : kRootArtefactPaths) {
        std::string path = artefact;
        try {
            if (path == "/.fseventsd") {
                bool any = false;
                if (wasCreated("/.fseventsd/no_log") && session->exists("/.fseventsd/no_log")) {
                    session->remove("/.fseventsd/no_log");
                    any = true;
                }
                if (wasCreated(path) && session->exists(path)) {
                    session->remove(path);
                    any = true;
                }
                if (any) removed.push_back(path);
            } else if (wasCreated(path) && session->exists(path)) {
                session->remove(path);
                removed.push_back(path);
            }
        } catch (const Error& error) {
            log("cleanup: could not remove " + path + ": " + error.description());
        }
    }
    {
        std::lock_guard lock(stateLock_);
        createdMarkers_.clear();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::string list;
    for (auto& path : removed) list += (list.empty() ? "" : " ") + path;
    log("cleanup: removed " + std::to_string(removed.size()) + " root artefact(s) [" + list +
        "], 0 sidecar/settings file(s) across 0 directories in " + std::to_string(ms) + " ms");
}

void TessarineVolume::activate(const TaskOptions& options, Reply<ItemRef> reply) {
    applyVolumeOptions(options);
    runOperation(*this, reply, "activate", "", [&] {
        {
            std::lock_guard lock(stateLock_);
            openEngineSession();
        }
        reply(ItemRef(root_));
    });
}

void TessarineVolume::mount(const TaskOptions& options, Reply<> reply) {
    applyVolumeOptions(options);
    runOperation(*this, reply, "mount", "", [&] {
        {
            std::lock_guard lock(stateLock_);
            openEngineSession();
        }
        log("mounted");
        reply();
    });
}

std::shared_ptr<const Error> TessarineVolume::closeAllOpenFiles() {
    closeEveryHandle();
    return fileCloseFailure_;
}

std::shared_ptr<const Error> TessarineVolume::closeEngineSession(std::shared_ptr<const Error> earlier,
                                                                 CloudRecords records) {
    auto result = std::move(earlier);
    const bool opened = session_ != nullptr;
    if (session_) {
        try {
            session_->close();
            log("engine session closed");
        } catch (const Error& error) {
            log("engine close failed: " + error.description());
            if (!result) result = error.copy();
        }
        session_.reset();
    }
    if (auto failure = synchronizeBlockDevice(); failure && !result) result = failure;
    if (auto* cloud = std::get_if<CloudSource>(&source_)) {
        cloud->backing->close();
        if (opened || records == CloudRecords::remove) cloud->backing->deleteMountRecords();
    }
    return result;
}

std::shared_ptr<const Error> TessarineVolume::synchronizeBlockDevice() {
    auto* block = std::get_if<BlockDeviceSource>(&source_);
    if (!block) return nullptr;
    try {
        block->backing->synchronizeDevice();
    } catch (const std::exception&) {
        // The backing latched the failure.
        return block->backing->syncFailure();
    }
    return nullptr;
}

std::shared_ptr<const Error> TessarineVolume::closeFilesAndEngineSession(CloudRecords records) {
    std::shared_ptr<const Error> failure;
    {
        std::lock_guard lock(stateLock_);
        failure = closeAllOpenFiles();
    }
    std::lock_guard lock(stateLock_);
    return closeEngineSession(failure, records);
}

void TessarineVolume::unmount(Reply<> reply) {
    log("unmount");
    std::shared_ptr<const Error> failure;
    {
        std::lock_guard lock(stateLock_);
        failure = closeAllOpenFiles();
    }
    if (failure) {
        log("unmount encountered a file-close failure; retained for deactivate");
    } else {
        cleanupRootArtefacts();
        // A failure stays with the backing for synchronize and unload.
        synchronizeBlockDevice();
    }
    reply();
}

void TessarineVolume::deactivate(const TaskOptions&, Reply<> reply) {
    log("deactivate");
    std::shared_ptr<const Error> failure;
    {
        std::lock_guard lock(stateLock_);
        failure = closeAllOpenFiles();
    }
    if (!failure) cleanupRootArtefacts();
    auto result = closeFilesAndEngineSession();
    if (!result) result = failure;
    if (result)
        reply.fail(mapOperationFailure(*result, "deactivate", ""));
    else
        reply();
}

void TessarineVolume::synchronize(SyncFlags flags, Reply<> reply) {
    synchronizationWorker_->async([this, flags, reply] {
        log("synchronize flags " + std::to_string(flags));
        std::shared_ptr<const Error> result;
        std::shared_ptr<VolumeSession> session;
        {
            std::lock_guard lock(stateLock_);
            result = fileCloseFailure_;
        }
        {
            std::lock_guard lock(stateLock_);
            session = session_;
        }
        if (session) {
            try {
                session->synchronizeGuardedWrites();
            } catch (const Error& error) {
                if (!result) result = error.copy();
            }
        }
        if (auto failure = synchronizeBlockDevice(); failure && !result) result = failure;
        if (result)
            reply.fail(mapOperationFailure(*result, "synchronize", ""));
        else
            reply();
    });
}

}  // namespace tessarine::fsextension
