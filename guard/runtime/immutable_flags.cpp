/*
 * Brings the immutable flags and read-only bind mounts of storage files in line with a wanted set,
 * and records on disk what it is about to set so that a later process can undo it. apply() first
 * unprotects the files that left and drops their entries, then journals and protects the new ones
 * and checks those still held. An entry is written before its flag or mount and dropped after it,
 * so a crash in between leaves an entry too many, not a flag that nobody remembers. held_ tells
 * how each file is protected now, and journal_ mirrors the journal file. releaseJournaled() works
 * from the file alone.
 */
#include "guard/runtime/immutable_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "guard/runtime/bind_protection.h"
#include "guard/runtime/crash_point.h"
#include "guard/runtime/immutable_flag_journal.h"

namespace tessarine {

namespace {

// Device and inode alone index held_ and the wanted map. Journal lookups compare with
// sameInEveryField() instead, because an inode number can be given to a new file once the old one
// is deleted.
std::pair<uint64_t, uint64_t> keyOf(const StorageGuardNodeID& node) { return {node.device, node.inode}; }

// Reopens the held file through its O_PATH descriptor: flags need a real open file.
int reopen(const StorageGuardCapturedStorage& captured) {
    // The link leads to the held file itself, whatever its path names by now, so a rename or a
    // replaced path does not send the flag to another file. The caller closes the descriptor; on
    // -1 errno tells why.
    const std::string link = "/proc/self/fd/" + std::to_string(captured.descriptors.front());
    return ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Answers 0 or the errno. `flags` holds the file's flags only when the answer is 0.
int getFlags(int fd, int& flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno; }

// FS_IOC_SETFLAGS replaces the whole set of flags, so the present ones are read first and a single
// bit is changed; append-only, no-dump and the like stay as they were.
int setImmutable(int fd, bool on) {
    int flags = 0;
    if (int failure = getFlags(fd, flags)) return failure;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return errno;
    // The flags are read back because a successful ioctl alone does not show that the bit was
    // kept: with `on` true and the bit still clear, the answer is EIO and not 0.
    int confirmed = 0;
    if (int failure = getFlags(fd, confirmed)) return failure;
    return ((confirmed & FS_IMMUTABLE_FL) != 0) == on ? 0 : EIO;
}

std::string failureText(int error) {
    return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// The file system keeps no immutable flag: a bind mount must do.
bool flagMissing(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

// The part after the last slash: for "/data/a.img" rfind gives 5 and the name starts at 6,
// "a.img". Without a slash npos + 1 wraps to 0 and the whole path is the name.
std::string entryName(const StorageGuardCapturedStorage& captured) {
    return captured.path.substr(captured.path.rfind('/') + 1);
}

}  // namespace

// The kernel draws this id once per boot, so two equal ids mean the same boot. That decides
// whether a journaled device number, or a journaled mount, can still be valid.
std::string currentBootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

// The journal is read through journalPath_ and log_, so both must stay declared before journal_ in
// the class. held_ starts empty: protection from before a restart is known by its entries alone
// until apply() takes the files up again.
ImmutableFlagEnforcer::ImmutableFlagEnforcer(std::string journalPath, Log log)
    : journalPath_(std::move(journalPath)),
      log_(std::move(log)),
      bootId_(currentBootId()),
      journal_(recoverImmutableFlagJournal(journalPath_, log_).entries) {}

size_t ImmutableFlagEnforcer::journaledCount() const { return journal_.size(); }

// Throws when the journal cannot be written, and the caller must then leave the file without flag
// or mount. A node that already has an entry of this boot, from journalAhead() or from before a
// restart, costs no write.
void ImmutableFlagEnforcer::journalAdd(const StorageGuardCapturedStorage& captured, bool bindMount) {
    if (journaled(captured.node)) return;
    // The change is made on a copy that replaces journal_ only after the write succeeded, so a
    // throw leaves memory and file in agreement. The other journal methods do the same.
    auto next = journal_;
    next.push_back({captured.node, captured.path, bootId_, captured.user, bindMount});
    writeImmutableFlagJournal(journalPath_, next);
    journal_ = std::move(next);
}

void ImmutableFlagEnforcer::journalMove(Held& held, const std::shared_ptr<const StorageGuardCapturedStorage>& moved) {
    auto next = journal_;
    // Only the path changes. The node and boot id still identify the entry, and releaseJournaled()
    // needs the new path to find the file.
    for (auto& entry : next)
        if (entry.bootId == bootId_ && entry.node.sameInEveryField(moved->node)) entry.path = moved->path;
    try {
        writeImmutableFlagJournal(journalPath_, next);
        journal_ = std::move(next);
    } catch (const std::exception& error) {
        log_("Cannot journal the new place of " + moved->path + ": " + error.what());
    }
    // The new capture is taken over even when the write failed, because later steps work through
    // its descriptors and path.
    held.captured = moved;
}

// The kernel refuses to rename or unlink an immutable file, so the flag has to be away while
// `call` runs. `call` must not remove this file's entry from held_, which is used again
// afterwards.
int ImmutableFlagEnforcer::withFlagLifted(const StorageGuardNodeID& node, const std::function<int()>& call) {
    const auto held = held_.find(keyOf(node));
    if (held == held_.end() || held->second.kind != Kind::flagged) return call();
    // Opened before the call and kept open across it: the descriptor follows the file, so the flag
    // returns to the same inode even when the call has renamed it.
    const int fd = reopen(*held->second.captured);
    if (fd < 0) return errno;
    // With the flag still in place the call could not succeed, so it is not made and the caller
    // gets this errno instead.
    if (const int failure = setImmutable(fd, false)) {
        ::close(fd);
        return failure;
    }
    const int result = call();
    // The call has already happened, so its own result is answered even if this fails. While the
    // file stays wanted, the next apply() finds the flag clear and sets it again.
    if (const int failure = setImmutable(fd, true))
        log_("Cannot set the immutable flag on " + held->second.captured->path + " again: " + failureText(failure));
    ::close(fd);
    return result;
}

// Entries of earlier boots do not count, since device numbers can be handed out differently after
// a reboot. Those are left to releaseJournaled(), which matches them by inode and birth time.
bool ImmutableFlagEnforcer::journaled(const StorageGuardNodeID& node) const {
    for (const auto& entry : journal_)
        if (entry.node.sameInEveryField(node) && entry.bootId == bootId_) return true;
    return false;
}

void ImmutableFlagEnforcer::journalRemove(const StorageGuardNodeID& node) {
    journalRemove(std::vector<StorageGuardNodeID>{node});
}

void ImmutableFlagEnforcer::journalRemove(const std::vector<StorageGuardNodeID>& nodes) {
    auto next = journal_;
    // All nodes go in one pass and one write. Entries of earlier boots stay even if their node
    // looks the same; when nothing matched, the file is not rewritten.
    std::erase_if(next, [&](const auto& entry) {
        return entry.bootId == bootId_ && std::any_of(nodes.begin(), nodes.end(), [&](const StorageGuardNodeID& node) {
                   return entry.node.sameInEveryField(node);
               });
    });
    if (next.size() == journal_.size()) return;
    writeImmutableFlagJournal(journalPath_, next);
    journal_ = std::move(next);
}

// Picks the means in order: a read-only file system needs none, a file captured for a bind or
// already under one goes to bindProtect(), and the rest get the flag with the bind as fallback.
// held_ gains an entry only on success, so a file that failed is tried again by the next apply()
// that wants it.
bool ImmutableFlagEnforcer::protect(const std::shared_ptr<const StorageGuardCapturedStorage>& captured) {
    const auto key = keyOf(captured->node);
    if (captured->readOnlyFileSystem) {
        log_("Storage " + captured->path + " lies on a read-only " + captured->fileSystemType +
             " file system: protected without the immutable flag");
        // No journal entry is made, and for this kind unprotect() answers false, so leaving the
        // set later causes no journal write either.
        held_[key] = {captured, Kind::readOnlyFileSystem, {}};
        return true;
    }
    // Setting a flag through a read-only mount fails with EROFS, which flagMissing() does not
    // count as a missing flag. Such a file has to be sent to the bind path here.
    if (captured->means == StorageProtectionMeans::readOnlyBindMount ||
        isReadOnlyFileBind(captured->descriptors.front()))
        return bindProtect(captured);
    const int fd = reopen(*captured);
    if (fd < 0) {
        log_("Cannot open " + captured->path + " to protect it: " + failureText(errno));
        return false;
    }
    int flags = 0;
    int failure = getFlags(fd, flags);
    if (failure == 0 && (flags & FS_IMMUTABLE_FL)) {
        ::close(fd);
        // A flag this service set before a restart is still its own.
        held_[key] = {captured, journaled(captured->node) ? Kind::flagged : Kind::preExisting, {}};
        return true;
    }
    // When the flags could not even be read, as with ENOTTY, nothing is journaled and the fallback
    // below decides.
    if (failure == 0) {
        try {
            journalAdd(*captured, false);
            storageGuardCrashPoint("journal-added");
        } catch (const std::exception& error) {
            ::close(fd);
            log_("Cannot journal the flag of " + captured->path + ": " + error.what());
            return false;
        }
        failure = setImmutable(fd, true);
        if (failure == 0) storageGuardCrashPoint("flag-set");
        if (failure != 0) {
            // setImmutable() can also fail after the bit was set, when reading it back fails. The
            // flag is cleared once more before the entry that remembers it is dropped.
            setImmutable(fd, false);
            // An entry whose flag is not set is harmless: a release finds nothing to clear.
            try {
                // The entry has to go for the fallback too: journalAdd() skips a node that has
                // one, so bindProtect() could not record its own with bindMount true.
                journalRemove(captured->node);
            } catch (const std::exception& error) {
                log_("Cannot drop the flag journal entry of " + captured->path + ": " + error.what());
            }
        }
    }
    ::close(fd);
    // ENOTTY, for example, leads on to the bind mount, while EPERM is logged and the file counts
    // as not protected.
    if (failure != 0 && flagMissing(failure)) return bindProtect(captured);
    if (failure != 0) {
        log_("Cannot set the immutable flag on " + captured->path + " (" + captured->fileSystemType +
             "): " + failureText(failure));
        return false;
    }
    held_[key] = {captured, Kind::flagged, {}};
    return true;
}

bool ImmutableFlagEnforcer::bindProtect(const std::shared_ptr<const StorageGuardCapturedStorage>& captured) {
    const auto key = keyOf(captured->node);
    const int fd = captured->descriptors.front();
    // Captured through a bind already there: this service's own from before
    // a restart when journaled, else another's, left alone.
    if (isReadOnlyFileBind(fd)) {
        // Held::bind needs a descriptor of its own, because the capture keeps the first one.
        UniqueFd bind(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!bind.valid()) {
            log_("Cannot hold the bind mount of " + captured->path + ": " + failureText(errno));
            return false;
        }
        // The kind decides what happens on release: `bound` is detached by unprotect(),
        // `preExisting` is left in place.
        held_[key] = {captured, journaled(captured->node) ? Kind::bound : Kind::preExisting, std::move(bind)};
        return true;
    }
    try {
        // The true marks the entry as a mount, so a release detaches it instead of clearing a
        // flag, and after a reboot drops it without looking at the file.
        journalAdd(*captured, true);
        storageGuardCrashPoint("journal-added");
    } catch (const std::exception& error) {
        log_("Cannot journal the bind mount of " + captured->path + ": " + error.what());
        return false;
    }
    UniqueFd bind;
    // The entry written above is taken back when the mount fails. Should that write fail too, a
    // later release finds no bind on the file and drops the entry then.
    if (const int failure = bindReadOnlyOntoItself(fd, bind); failure != 0) {
        try {
            journalRemove(captured->node);
        } catch (const std::exception& error) {
            log_("Cannot drop the journal entry of " + captured->path + ": " + error.what());
        }
        log_("Cannot bind " + captured->path + " (" + captured->fileSystemType +
             ", which has no immutable flag) read-only onto itself: " + failureText(failure));
        return false;
    }
    storageGuardCrashPoint("bind-mounted");
    log_("Storage " + captured->path + " lies on a file system without an immutable flag (" + captured->fileSystemType +
         "): protected by a read-only bind mount of the file onto itself");
    held_[key] = {captured, Kind::bound, std::move(bind)};
    return true;
}

// A bind that something took away behind the service's back is made again.
void ImmutableFlagEnforcer::keepBound(Held& held) {
    const auto& captured = *held.captured;
    // The capture's second descriptor and the file's name say where the bind belongs, and
    // held.bind says which one it is, so a capture held as `bound` must have at least two
    // descriptors.
    if (stillBoundAt(captured.descriptors[1], entryName(captured), held.bind.get())) return;
    log_("The read-only bind mount of " + captured.path + " was removed; restoring it");
    // A capture taken through the old bind (after a restart) names that
    // mount, not the file below it: nothing of this service's is left there.
    if (isReadOnlyFileBind(captured.descriptors.front())) {
        log_("Cannot restore the bind mount of " + captured.path + ": it was captured through the removed one");
        // Ends further attempts: apply() calls this method for `bound` alone, and unprotect() will
        // not try to detach a mount that is gone.
        held.kind = Kind::preExisting;
        try {
            journalRemove(captured.node);
        } catch (const std::exception& error) {
            log_("Cannot drop the journal entry of " + captured.path + ": " + error.what());
        }
        return;
    }
    UniqueFd bind;
    if (const int failure = bindReadOnlyOntoItself(captured.descriptors.front(), bind); failure != 0) {
        log_("Cannot restore the bind mount of " + captured.path + ": " + failureText(failure));
        // The kind stays `bound`, so the next apply() checks the place again.
        return;
    }
    // The journal needs no change, since its entry names the file and not the particular mount.
    held.bind = std::move(bind);
}

// Answers true only when a flag or mount of this service's was removed. The kinds that have no
// journal entry to drop answer false, just as a failure does.
bool ImmutableFlagEnforcer::unprotect(const Held& held) {
    if (held.kind == Kind::bound) {
        if (const int failure = detachFileBind(held.bind.get()); failure != 0) {
            log_("Cannot detach the bind mount of " + held.captured->path + ": " + failureText(failure));
            return false;  // the journal keeps it for the next start or --release-all
        }
        storageGuardCrashPoint("bind-detached");
    } else {
        if (held.kind != Kind::flagged) return false;
        const int fd = reopen(*held.captured);
        const int failure = fd < 0 ? errno : setImmutable(fd, false);
        if (fd >= 0) ::close(fd);
        if (failure != 0) {
            log_("Cannot clear the immutable flag on " + held.captured->path + ": " + failureText(failure));
            return false;  // the journal keeps it for the next start or --release-all
        }
        storageGuardCrashPoint("flag-cleared");
    }
    return true;
}

// Many files at once (closed storages when protection comes on or goes off)
// are journaled in one write before their flags are set, and dropped from the
// journal in one write after their flags are cleared.
void ImmutableFlagEnforcer::journalAhead(
    const std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const StorageGuardCapturedStorage>>& wanted) {
    std::vector<ImmutableFlagJournalEntry> added;
    for (const auto& [key, captured] : wanted) {
        // These are the files that protect() will not journal as newly flagged: already held, in
        // no need of a flag, meant for a bind, or with an entry from before.
        if (held_.contains(key) || captured->readOnlyFileSystem ||
            captured->means != StorageProtectionMeans::immutableFlag || journaled(captured->node))
            continue;
        const int fd = reopen(*captured);
        int flags = 0;
        // A flag that is already set must not be journaled here. protect() would find the entry,
        // take the flag for this service's own and clear it on release.
        const bool clear = fd >= 0 && getFlags(fd, flags) == 0 && !(flags & FS_IMMUTABLE_FL);
        if (fd >= 0) ::close(fd);
        if (clear) added.push_back({captured->node, captured->path, bootId_, captured->user, false});
    }
    // A single file gains nothing, as protect() writes its entry itself. With three files there is
    // one write here, and the three journalAdd() calls that follow return at once.
    if (added.size() < 2) return;
    auto next = journal_;
    next.insert(next.end(), added.begin(), added.end());
    try {
        // A failure here is not final: journal_ stays unchanged and protect() then journals each
        // file by itself, refusing those it cannot record.
        writeImmutableFlagJournal(journalPath_, next);
        journal_ = std::move(next);
    } catch (const std::exception& error) {
        log_(std::string("Cannot journal ") + std::to_string(added.size()) + " flags at once: " + error.what());
    }
}

StorageGuardNodeSet ImmutableFlagEnforcer::apply(
    const std::vector<std::shared_ptr<const StorageGuardCapturedStorage>>& desired) {
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const StorageGuardCapturedStorage>> wanted;
    // Two captures of one device and inode count once; emplace keeps the first.
    for (const auto& captured : desired) wanted.emplace(keyOf(captured->node), captured);
    std::vector<StorageGuardNodeID> cleared;
    for (auto it = held_.begin(); it != held_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        if (unprotect(it->second)) cleared.push_back(it->second.captured->node);
        // Dropped from held_ whatever unprotect() answered. If the flag could not be cleared, its
        // journal entry still remembers it.
        it = held_.erase(it);
    }
    if (!cleared.empty()) {
        try {
            journalRemove(cleared);
            storageGuardCrashPoint("journal-removed");
        } catch (const std::exception& error) {
            log_(std::string("Cannot update the flag journal: ") + error.what());
        }
    }
    // Has to come before the loop below, whose protect() calls rely on the entries being there
    // already.
    journalAhead(wanted);
    StorageGuardNodeSet failed;
    for (const auto& [key, captured] : wanted) {
        const auto existing = held_.find(key);
        if (existing == held_.end()) {
            if (!protect(captured)) failed.insert(captured->node);
            continue;
        }
        // The same node under another path was renamed. This comes first so that the checks below
        // work with the new capture's name and descriptors.
        if (existing->second.captured->path != captured->path) journalMove(existing->second, captured);
        if (existing->second.kind == Kind::bound) keepBound(existing->second);
        if (existing->second.kind != Kind::flagged) continue;
        const int fd = reopen(*existing->second.captured);
        int flags = 0;
        if (fd >= 0 && getFlags(fd, flags) == 0 && !(flags & FS_IMMUTABLE_FL)) {
            log_("The immutable flag of " + existing->second.captured->path + " was cleared; restoring it");
            // The entry from when the flag was first set is still in the journal, so no write has
            // to come before this.
            if (int failure = setImmutable(fd, true))
                log_("Cannot restore the flag of " + existing->second.captured->path + ": " + failureText(failure));
        }
        if (fd >= 0) ::close(fd);
    }
    return failed;
}

void ImmutableFlagEnforcer::releaseStale(const std::function<bool(const ImmutableFlagJournalEntry&)>& stale) {
    // The answer is inverted because releaseJournaled() asks what to keep. An entry that is stale
    // and not held gives false and is released; one that is stale but held gives true and stays.
    releaseJournaled(journalPath_, log_, [&](const ImmutableFlagJournalEntry& entry) {
        return !stale(entry) || held_.contains(keyOf(entry.node));
    });
    // releaseJournaled() rewrote the file without touching journal_. With the old list in memory,
    // the next journal write would bring the dropped entries back.
    journal_ = recoverImmutableFlagJournal(journalPath_, log_).entries;
}

bool ImmutableFlagEnforcer::releaseAll(const std::string& journalPath, const Log& log) {
    return releaseJournaled(journalPath, log, nullptr);
}

bool ImmutableFlagEnforcer::releaseJournaled(const std::string& journalPath, const Log& log,
                                             const std::function<bool(const ImmutableFlagJournalEntry&)>& keep) {
    const auto recovered = recoverImmutableFlagJournal(journalPath, log);
    const auto& entries = recovered.entries;
    const std::string bootId = currentBootId();
    // What goes back into the file: entries kept on request, entries whose file no longer matches,
    // and those whose flag or mount could not be removed.
    std::vector<ImmutableFlagJournalEntry> kept;
    for (const auto& entry : entries) {
        // No mount outlives the boot it was made in.
        if (entry.bindMount && entry.bootId != bootId) continue;
        // A bind is looked at, not opened: the open would find the mount on top.
        const int fd =
            ::open(entry.path.c_str(), (entry.bindMount ? O_PATH : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC);
        struct stat status {};
        struct statx extended {};
        // The device number is compared only within the same boot. An entry from an earlier boot
        // with device 7 and inode 42 can still match inode 42 on device 9, if the birth time below
        // agrees.
        bool matches = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                       static_cast<uint64_t>(status.st_ino) == entry.node.inode &&
                       (entry.bootId != bootId || static_cast<uint64_t>(status.st_dev) == entry.node.device);
        if (matches && ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0) {
            // The birth time tells the journaled file from a later one that got the same inode
            // number. Where the file system reports none, 0 is compared, so an entry recorded with
            // zeros matches.
            const bool birth = extended.stx_mask & STATX_BTIME;
            matches = (birth ? extended.stx_btime.tv_sec : 0) == entry.node.birthSeconds &&
                      (birth ? extended.stx_btime.tv_nsec : 0) == entry.node.birthNanoseconds;
        }
        const std::string what = entry.bindMount ? "read-only bind mount" : "immutable flag";
        // Asked only after the match, so that no path is reported as still protected when it now
        // leads to another file.
        if (matches && keep && keep(entry)) {
            ::close(fd);
            log("Storage " + entry.path + " stays protected: its " + what + " stays");
            kept.push_back(entry);
            continue;
        }
        // Stays 0 when a journaled bind is no longer there, so its entry is dropped like that of
        // one just detached.
        int failure = 0;
        // Only a bind whose root is the journaled file itself is detached.
        if (matches)
            failure = !entry.bindMount ? setImmutable(fd, false) : isReadOnlyFileBind(fd) ? detachFileBind(fd) : 0;
        if (fd >= 0) ::close(fd);
        if (!matches || failure != 0) {
            log(matches ? "Cannot remove the " + what + " of " + entry.path + ": " + failureText(failure)
                        : "Journaled file " + entry.path + " is not the protected file any more; left untouched");
            kept.push_back(entry);
        }
    }
    // Nothing was dropped, so the file is left as it is. An empty journal gives 0 == 0 and answers
    // `complete`; with one of three entries kept, the file is rewritten and the answer is false.
    if (kept.size() == entries.size()) return kept.empty() && recovered.complete;
    try {
        writeImmutableFlagJournal(journalPath, kept);
    } catch (const std::exception& error) {
        // The cleared flags' entries stay; a later release finds them clear.
        log(std::string("Cannot update the flag journal ") + journalPath + ": " + error.what());
        return false;
    }
    return kept.empty() && recovered.complete;
}

}  // namespace tessarine
