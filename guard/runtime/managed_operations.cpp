/*
 * Carries out deletes, renames and moves to the Trash for clients, each under a permit tied to one
 * exact operation. Issuing captures the named files, enters a grant in memory_ and stores the
 * capture in captures_ under the permit's id. perform() finds that capture by id and owner, checks
 * it and the grant again and makes the call as the requester. finish() and disconnect() drop grant
 * and capture, whereas expiry only revokes the grant and leaves the capture in place. A permit is
 * refused when a file it touches belongs to a mounted storage.
 */
#include "guard/runtime/managed_operations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "guard/capture/captured_storage.h"
#include "guard/runtime/call_as_requester.h"
#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

namespace {

// Two absent nodes are equal, and an absent one never equals a present one. Once has_value()
// agrees, testing `a` is enough to dereference both.
bool sameOptionalNode(const std::optional<StorageGuardNodeID>& a, const std::optional<StorageGuardNodeID>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// realpath resolves every symbolic link and needs the whole path to exist, so a missing directory
// gives no value.
std::optional<std::string> canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

}  // namespace

std::optional<std::string> storageGuardHomeDirectory(uint32_t uid) { return homeOfUser(uid_t(uid)); }

// Paths and nodes must both agree: the same file reached by another path is another operation, and
// so is another file under the same path.
bool storageGuardSameOperation(const StorageGuardOperationSpec& a, const StorageGuardOperationSpec& b) {
    return a.action == b.action && a.sourcePath == b.sourcePath && a.source == b.source &&
           a.sourceParent == b.sourceParent && a.destinationPath == b.destinationPath &&
           sameOptionalNode(a.destinationParent, b.destinationParent) && sameOptionalNode(a.replacement, b.replacement);
}

StorageGuardManagedOperations::StorageGuardManagedOperations(std::shared_ptr<StorageGuardMountedMemory> memory,
                                                             SerialQueue& queue,
                                                             StorageGuardManagedOperationContext context)
    : memory_(std::move(memory)), queue_(queue), context_(std::move(context)) {}

StorageGuardManagedOperations::Capture StorageGuardManagedOperations::captureSame(
    const StorageGuardOperationSpec& requested) const {
    StorageGuardOperationCaptureError error;
    auto capture = StorageGuardOperationCapture::capture(requested, error);
    // The capture describes what the paths lead to now, the request what the client saw. If a file
    // was replaced in between, the specs differ and the caller gets null, the same as when
    // capturing failed.
    if (!capture || !storageGuardSameOperation(capture->spec, requested)) return nullptr;
    return capture;
}

// The destination names a Trash of the user's: the home's, or the one on the
// source's volume (freedesktop.org layout), by its canonical path.
bool StorageGuardManagedOperations::trashDestinationHolds(const StorageGuardOperationSpec& spec, uint32_t uid) const {
    const auto home = context_.homeDirectory ? context_.homeDirectory(uid) : std::nullopt;
    // Without a known home or a destination there is nothing to compare, so the answer is no.
    if (!home || home->empty() || !spec.destinationPath) return false;
    const auto volume = mountEntryHolding(spec.sourcePath);
    if (!volume) return false;
    const std::string id = std::to_string(uid);
    // For uid 1000 with home /home/u and a source on /media/d these are
    // /home/u/.local/share/Trash/files, /media/d/.Trash/1000/files and /media/d/.Trash-1000/files.
    const std::string candidates[] = {
        appendingPathComponent(appendingPathComponent(*home, ".local/share/Trash"), "files"),
        appendingPathComponent(appendingPathComponent(appendingPathComponent(volume->mountPoint, ".Trash"), id),
                               "files"),
        appendingPathComponent(appendingPathComponent(volume->mountPoint, ".Trash-" + id), "files"),
    };
    // A candidate that does not exist resolves to nothing and cannot match. The destination is
    // compared as it stands, so one spelled through a symbolic link is refused.
    for (const std::string& candidate : candidates)
        if (const auto resolved = canonicalPath(candidate); resolved && *resolved == *spec.destinationPath) return true;
    return false;
}

std::optional<StorageGuardOperationGrants::Entry> StorageGuardManagedOperations::grant(
    uint64_t generation, const Uuid& owner, const std::vector<uint8_t>& token, const Capture& capture) {
    const uint64_t issuedAt = now();
    // The checks and the issue share one callback, which gets the grants, the mounted files and
    // the current generation together. No value means that the permit is refused.
    return memory_->withOperationsAndSnapshot(
        [&](StorageGuardOperationGrants& grants, const StorageGuardMountedSnapshot& snapshot,
            uint64_t current) -> std::optional<StorageGuardOperationGrants::Entry> {
            const StorageGuardOperationSpec& spec = capture->spec;
            // The caller read its generation before capturing. If it read 5 and the current one is
            // 6, something changed meanwhile and the capture may rest on old facts. UINT64_MAX is
            // refused even when both agree.
            if (generation == UINT64_MAX || generation != current) return std::nullopt;
            // A file of a mounted storage must be neither moved nor deleted, nor, as the next
            // check ensures, replaced by a rename.
            if (snapshot.files.contains(spec.source)) return std::nullopt;
            if (spec.replacement && snapshot.files.contains(*spec.replacement)) return std::nullopt;
            return grants.issue(owner, token, spec, capture->frozen, issuedAt);
        });
}

// A client can go away while its permit is being issued, and its disconnect() may have cleaned up
// before this grant existed. Checking once more after the grant is stored keeps it from staying
// behind without an owner.
bool StorageGuardManagedOperations::withdrawnUnlessLive(const Uuid& id, const Uuid& owner, const Live& live) {
    if (live()) return false;
    memory_->withOperations([&](StorageGuardOperationGrants& grants) { return grants.remove(id, owner); });
    captures_.erase(id);
    return true;
}

void StorageGuardManagedOperations::issue(const StorageGuardOperationRequest& request, const Uuid& instance,
                                          const Actor& actor, const Uuid& owner, const Live& live, const Reply& reply) {
    const auto refuse = [&] { reply(StorageGuardOperationReply::refusal(instance)); };
    // Read before anything is captured, so that grant() notices a change made during the capture.
    // Read any later, it would hide that change.
    const uint64_t generation = memory_->operationGeneration();
    if (context_.instance() != instance || request.instance != instance || !live()) return refuse();
    // An actor without a `matches` function is refused like one whose token does not match.
    if (!actor.matches || !actor.matches(request.peerAuditToken)) return refuse();
    // Refreshed before ready() is asked and before the capture, so that both go by the present
    // inventory.
    context_.refreshInventory();
    if (!context_.ready()) return refuse();
    Capture capture = captureSame(request.operation);
    // The client is checked again because the refresh and the capture take time, and the capture
    // is revalidated just before it is relied on.
    if (!capture || !live() || !capture->revalidate()) return refuse();
    if (capture->spec.action == StorageGuardOperationSpec::Action::trash &&
        !trashDestinationHolds(capture->spec, actor.uid))
        return refuse();
    // Checked before the grant is made, so that no grant is left without a capture when the limit
    // is reached.
    if (captures_.size() >= kMaximumCaptures) return refuse();
    const auto entry = grant(generation, owner, request.peerAuditToken, capture);
    if (!entry) return refuse();
    // Stored before the last liveness check, because withdrawnUnlessLive() takes back the grant
    // and the capture together.
    captures_[entry->id] = {owner, std::move(capture)};
    context_.log("Managed operation issued id=" + entry->id.text() + " action=" + rawValue(entry->spec.action) +
                 " actorPID=" + std::to_string(actor.pid));
    if (withdrawnUnlessLive(entry->id, owner, live)) return refuse();
    // The timer is not cancelled when the operation finishes early; expire() finds no capture then
    // and does nothing. It uses `this`, so the object must still exist when the timer runs.
    queue_.postAfter(kExpiryDelay, [this, id = entry->id, owner] { expire(id, owner); });
    reply({instance, StorageGuardOperationPermit{instance, entry->id, entry->expires}, true, false});
}

// Works like issue(), but takes no actor to check and permits nothing except a delete; the token
// goes into the grant as it is.
void StorageGuardManagedOperations::issueCreationCleanup(const StorageGuardOperationSpec& spec, const Uuid& instance,
                                                         const std::vector<uint8_t>& token, const Uuid& owner,
                                                         const Live& live, const Reply& reply) {
    const auto refuse = [&] { reply(StorageGuardOperationReply::refusal(instance)); };
    const uint64_t generation = memory_->operationGeneration();
    context_.refreshInventory();
    if (context_.instance() != instance || !context_.ready() || !live()) return refuse();
    if (spec.action != StorageGuardOperationSpec::Action::delete_) return refuse();
    Capture capture = captureSame(spec);
    // Revalidation and the capture limit come before grant(), so a refusal here leaves nothing to
    // take back.
    if (!capture || !capture->revalidate() || captures_.size() >= kMaximumCaptures) return refuse();
    const auto entry = grant(generation, owner, token, capture);
    if (!entry) return refuse();
    captures_[entry->id] = {owner, std::move(capture)};
    if (withdrawnUnlessLive(entry->id, owner, live)) return refuse();
    // Only revoked at expiry: the capture stays until the owner finishes or goes.
    queue_.postAfter(kExpiryDelay, [memory = memory_, id = entry->id, owner] {
        // Works on its own reference to the memory and not on `this`, and revokes rather than
        // removes, so finish() can still find the grant.
        memory->withOperations([&](StorageGuardOperationGrants& grants) { grants.revoke(id, owner); });
    });
    context_.log("Creation cleanup exact unlink permission issued");
    reply({instance, StorageGuardOperationPermit{instance, entry->id, entry->expires}, true, false});
}

// The capture stays as the completion fence: the pinned nodes remain held,
// and the revoked permit refuses its process, until the owner finishes.
void StorageGuardManagedOperations::expire(const Uuid& id, const Uuid& owner) {
    // No capture means that the operation was finished or its owner left before the timer ran. The
    // owner is compared as well as the id.
    const auto found = captures_.find(id);
    if (found == captures_.end() || !(found->second.first == owner)) return;
    context_.log("Managed operation expired id=" + id.text() + "; completion fence retained");
    memory_->withOperations([&](StorageGuardOperationGrants& grants) { grants.revoke(id, owner); });
}

namespace {

// The event the client's own call would have been, and the call itself.
struct PlannedCall {
    StorageGuardOperationEvent event;
    // Set for a rename, absent for an unlink; perform() chooses the system call by it.
    std::optional<std::string> newName;
    // By default an existing destination makes the rename fail with EEXIST. planCall() sets 0 only
    // where the client named the file to be replaced.
    unsigned renameFlags = RENAME_NOREPLACE;
};

// Answers no value when the call's `name` does not fit the action: the Trash needs one, while a
// delete or rename must not bring one, since its names were fixed when the permit was issued.
std::optional<PlannedCall> planCall(const StorageGuardOperationCapture& capture,
                                    const std::optional<std::string>& name) {
    const StorageGuardOperationSpec& spec = capture.spec;
    PlannedCall planned;
    StorageGuardOperationEvent& event = planned.event;
    event.source = spec.source;
    event.sourcePath = spec.sourcePath;
    struct stat source {};
    // Looked up in the captured directory without following a symbolic link, so a link does not
    // count as a regular file. If the lookup fails, the value is false.
    event.regularSource = ::fstatat(capture.sourceDirectory, lastPathComponent(spec.sourcePath).c_str(), &source,
                                    AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(source.st_mode);
    switch (spec.action) {
        case StorageGuardOperationSpec::Action::delete_:
            if (name) return std::nullopt;
            event.deleting = true;
            event.sourceParent = spec.sourceParent;
            return planned;
        case StorageGuardOperationSpec::Action::rename:
            if (name || !spec.destinationPath || !capture.destinationDirectory) return std::nullopt;
            planned.newName = lastPathComponent(*spec.destinationPath);
            // With a replacement the event carries the full destination path and the node that
            // will vanish; without one it carries the parent directory and the new name.
            if (spec.replacement) {
                event.destinationPath = spec.destinationPath;
                event.replacement = spec.replacement;
                planned.renameFlags = 0;
            } else {
                event.destinationParent = spec.destinationParent;
                event.destinationName = planned.newName;
            }
            return planned;
        case StorageGuardOperationSpec::Action::trash:
            // This name arrives only with the call and goes to renameat2 relative to the Trash
            // directory. It must be a plain entry name, because one like "../x" would leave that
            // directory.
            if (!name || !isPlainEntryName(*name) || !spec.destinationPath || !capture.destinationDirectory)
                return std::nullopt;
            planned.newName = *name;
            event.destinationParent = spec.destinationParent;
            event.destinationName = name;
            return planned;
    }
    return std::nullopt;
}

}  // namespace

StorageGuardOperationCallReply StorageGuardManagedOperations::perform(const StorageGuardOperationCall& call,
                                                                      const Uuid& owner,
                                                                      const StorageGuardPeerCredentials& requester,
                                                                      const Uuid& instance) {
    // EPERM stands for every refusal of the permit itself; ESTALE below says that the captured
    // files are no longer as they were.
    const StorageGuardOperationCallReply refused{instance, EPERM};
    if (!(call.instance == instance) || context_.instance() != instance) return refused;
    const auto found = captures_.find(call.id);
    if (found == captures_.end() || !(found->second.first == owner)) return refused;
    // A copy of its own keeps the capture, and the directory descriptors the calls below use,
    // independent of the entry in captures_.
    const Capture capture = found->second.second;
    const StorageGuardOperationSpec& spec = capture->spec;
    auto planned = planCall(*capture, call.name);
    if (!planned) return refused;
    if (!capture->revalidate()) return {instance, ESTALE};
    // A stored capture alone permits nothing, as it outlives expiry. The grant must still exist
    // for this owner and match the planned event at this moment.
    const bool allowed = memory_->withOperations([&](StorageGuardOperationGrants& grants) {
        const auto& entries = grants.entries();
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.id == call.id && e.owner == owner; });
        if (entry == entries.end()) return false;
        // The call is made here and not in the client's process, so the event is given the peer
        // the permit was issued to before match() judges it.
        planned->event.peer = entry->peer;
        return grants.match(planned->event, now()) == StorageGuardOperationVerdict::allow;
    });
    if (!allowed) return refused;
    const std::string name = lastPathComponent(spec.sourcePath);
    const auto makeCall = [&] {
        return callAsRequester(requester, [&] {
            // Both calls name entries relative to the captured directories' descriptors, so a
            // parent path that was exchanged since the capture does not lead them elsewhere.
            const int result = planned->newName
                                   ? ::renameat2(capture->sourceDirectory, name.c_str(), *capture->destinationDirectory,
                                                 planned->newName->c_str(), planned->renameFlags)
                                   : ::unlinkat(capture->sourceDirectory, name.c_str(), 0);
            // A file system that cannot refuse to replace gets no weaker rename.
            if (result != 0) return errno == EINVAL && planned->renameFlags != 0 ? ENOTSUP : errno;
            return 0;
        });
    };
    // A replaced file is unlinked by the rename: a closed storage's flag
    // would refuse that as well.
    const auto replacingCall = [&] {
        // Only a rename over a named file has a second flag to lift. Without a `withFlagLifted` in
        // the context the call is made directly.
        return spec.replacement && context_.withFlagLifted ? context_.withFlagLifted(*spec.replacement, makeCall)
                                                           : makeCall();
    };
    // The lifts are nested: the source's flag goes first, then the replaced file's, then the call
    // is made, and the flags return in reverse order. If either lift fails, the call is not made
    // and that errno is the answer.
    const int error = context_.withFlagLifted ? context_.withFlagLifted(spec.source, replacingCall) : replacingCall();
    context_.log("Managed operation call id=" + call.id.text() + " action=" + rawValue(spec.action) +
                 (error == 0 ? " made" : " failed: errno " + std::to_string(error)));
    // Told only after a successful call, when the attempts to set the flags again are already
    // over.
    if (error == 0 && context_.settled) context_.settled();
    return {instance, error};
}

StorageGuardOperationReply StorageGuardManagedOperations::finish(const StorageGuardOperationEnd& end, const Uuid& owner,
                                                                 const Uuid& instance) {
    if (!(end.instance == instance)) return StorageGuardOperationReply::refusal(instance);
    // There are three outcomes: no value when this owner has no such permit, otherwise whether the
    // permit had been used.
    const std::optional<bool> consumed =
        memory_->withOperations([&](StorageGuardOperationGrants& grants) { return grants.remove(end.id, owner); });
    if (consumed)
        context_.log("Managed operation finished id=" + end.id.text() + " consumed=" + (*consumed ? "1" : "0"));
    // The owner's finish always lets its fence go, permit or not.
    const auto found = captures_.find(end.id);
    // The owner is compared so that one client cannot end another's operation by its id.
    if (found != captures_.end() && found->second.first == owner) captures_.erase(found);
    // A permit that was used answers true and true, one that was not used true and false, and an
    // unknown one false and false.
    return {instance, std::nullopt, consumed.has_value(), consumed.value_or(false)};
}

// Asks whether the operation could be permitted without granting anything. A refusal answers false
// twice; otherwise exactly one of the two values is true.
StorageGuardOperationInspection StorageGuardManagedOperations::inspect(const StorageGuardOperationSpec& spec,
                                                                       const Uuid& instance) {
    context_.refreshInventory();
    const StorageGuardOperationInspection refusal{instance, false, false};
    if (context_.instance() != instance || !context_.ready()) return refusal;
    const Capture capture = captureSame(spec);
    if (!capture) return refusal;
    // The replaced file counts as well as the source, as in grant(), so a rename over a mounted
    // storage's file is reported as open.
    const bool openStorage = memory_->withOperationsAndSnapshot(
        [&](StorageGuardOperationGrants&, const StorageGuardMountedSnapshot& snapshot, uint64_t) {
            return snapshot.files.contains(capture->spec.source) ||
                   (capture->spec.replacement && snapshot.files.contains(*capture->spec.replacement));
        });
    return {instance, !openStorage, openStorage};
}

void StorageGuardManagedOperations::disconnect(const Uuid& owner) {
    // The grants go at once, before the queued removal of the captures, so a departed owner's
    // permits do not wait for the queue.
    memory_->withOperations([&](StorageGuardOperationGrants& grants) { grants.removeAll(owner); });
    queue_.async(
        [this, owner] { std::erase_if(captures_, [&](const auto& item) { return item.second.first == owner; }); });
}

}  // namespace tessarine
