/*
 * Shows a sector disk as a fixed tree of one image file and some empty directories. Work that
 * needs the disk or the changing flags is queued on the worker, where activate obtains the disk,
 * read, write and synchronize use it while isActive holds, and closeVolume gives it up. What the
 * disk or a closure throws there is mostly turned by mapped into the error of the reply. The first
 * failed write leaves a code that write, synchronize and closeVolume share, together with a flag
 * telling whether didFailWrite_ has accepted it.
 */
#include "fsextension/raw/tvc_sector_raw_volume.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/fskit/mount_options.h"
#include "platform/log/unified_log.h"
#include "platform/text/decimal_number.h"
#include "registry/canonical_text.h"

namespace tessarine::fsextension {
namespace {

using fskit::FSError;
using fskit::ItemRef;

constexpr std::string_view kLogSubsystem = "com.ombrix.tessarinemount.fs";
constexpr fskit::ItemIdentifier kImageIdentifier = 3;
// Mount directories are numbered upward from here by their place in the list, so the third one has
// identifier 6. The image's 3 must stay below this range, or two items would share a file ID.
constexpr fskit::ItemIdentifier kFirstMountDirectoryIdentifier = 4;

// Carries no data: an item is recognised solely by comparing its pointer with the ones the volume
// holds, so a newly made object of this type is unknown to every check.
class SectorRawItem final : public fskit::Item {};

// A sector failure becomes its file-system error; any other error passes on.
FSError mapped(const std::exception_ptr& thrown) {
    // Rethrowing lets the catch clauses choose by type. Callers pass std::current_exception() from
    // inside a handler.
    try {
        std::rethrow_exception(thrown);
    } catch (const TVCSectorFailure& failure) {
        const PlatformError error = failure.fileSystemError();
        return FSError{error.errorDomain(), error.errorCode(), error.description()};
    } catch (const Error& error) {
        return FSError{error.errorDomain(), error.errorCode(), error.description()};
    } catch (...) {
        // Anything outside the two known families, such as std::bad_alloc, loses its detail here
        // but still yields an error that can be replied.
        return FSError::posix(EIO);
    }
}

// The POSIX error of a recorded code; codes the platform does not know are EIO.
FSError codeError(int32_t code) { return FSError::posix(PlatformError::knownPosixCode(code)); }

int32_t recordedCode(const FSError& error) {
    // A number is meaningful later only as a POSIX code, because codeError rebuilds the error from
    // the number alone. The same number from another domain would name an unrelated error, so it
    // is recorded as EIO.
    if (error.domain == fskit::kPOSIXErrorDomain && PlatformError::knownPosixCode(error.code) == error.code)
        return error.code;
    return EIO;
}

timespec creationTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Drops the nanoseconds, so a clock at 12.9 seconds gives 12.
    return timespec{now.tv_sec, 0};
}

}  // namespace

std::string TVCSectorRawVolume::volumeName(const fskit::FSUuid& identifier) {
    return "Tessarine RAW " + identifier.text();
}

// Members are initialised in the order the class declares them, not the order written here.
// rootOwner_ and rootGroup_ copy owner_ and group_, and thus depend on those being declared
// earlier.
TVCSectorRawVolume::TVCSectorRawVolume(const fskit::FSUuid& identifier, const TVCSectorGeometry& geometry,
                                       bool readOnly, std::vector<std::string> mountDirectories,
                                       Notification didActivate, Notification didClose,
                                       WriteFailureNotification didFailWrite, Opener opener)
    : fskit::Volume(identifier, fskit::FileName::fromString(volumeName(identifier))),
      readOnly_(readOnly),
      geometry_(geometry),
      opener_(std::move(opener)),
      didClose_(std::move(didClose)),
      didActivate_(std::move(didActivate)),
      didFailWrite_(std::move(didFailWrite)),
      root_(std::make_shared<SectorRawItem>()),
      image_(std::make_shared<SectorRawItem>()),
      mountDirectories_([&] {
          // The name mountDirectories means the constructor's parameter here, whose strings are
          // moved out. The resulting list is const: its order fixes the identifiers, and other
          // threads read it without a lock.
          std::vector<MountDirectory> directories;
          for (auto& name : mountDirectories)
              directories.push_back({std::move(name), std::make_shared<SectorRawItem>()});
          return directories;
      }()),
      owner_(getuid()),
      group_(getgid()),
      rootOwner_(owner_),
      rootGroup_(group_),
      timestamp_(creationTime()),
      worker_(kWorkerLabel) {}

// The worker is destroyed first and runs what is still queued.
TVCSectorRawVolume::~TVCSectorRawVolume() = default;

bool TVCSectorRawVolume::isDirectory(const ItemRef& item) const {
    if (!item) return false;
    if (item == root_) return true;
    for (const auto& directory : mountDirectories_)
        if (directory.item == item) return true;
    return false;
}

bool TVCSectorRawVolume::isKnown(const ItemRef& item) const { return item && (item == image_ || isDirectory(item)); }

// Three conditions, because disk_ alone is not enough: activate stores the disk before checking
// it, and a close that throws leaves disk_ set after a failed activation. To be called on the
// worker, which changes these fields.
bool TVCSectorRawVolume::isActive() const { return disk_ && !closed_ && !activationFailed_; }

fskit::Result<fskit::ItemIdentifier> TVCSectorRawVolume::itemIdentifier(const ItemRef& item) const {
    if (item && item == root_) return fskit::kRootDirectoryIdentifier;
    if (item && item == image_) return kImageIdentifier;
    // The place in the list is added to the first identifier: index 0 gives 4, index 2 gives 6. A
    // null or foreign item falls through to EINVAL.
    for (size_t index = 0; index < mountDirectories_.size(); ++index)
        if (item && mountDirectories_[index].item == item) return kFirstMountDirectoryIdentifier + index;
    return FSError::posix(EINVAL);
}

fskit::Result<fskit::ItemAttributes> TVCSectorRawVolume::itemAttributes(const ItemRef& item) const {
    auto identifier = itemIdentifier(item);
    if (!identifier.ok()) return identifier.error();
    fskit::ItemAttributes attributes;
    if (item == image_) {
        attributes.setType(fskit::ItemType::file);
        attributes.setMode(readOnly_ ? 0400 : 0600);
        attributes.setLinkCount(1);
        attributes.setSize(geometry_.size);
        // Reports the whole image as allocated, so it does not look like a sparse file.
        attributes.setAllocSize(geometry_.size);
        attributes.setFlags(0);
    } else {
        attributes.setType(fskit::ItemType::directory);
        attributes.setMode(0700);
        const bool isRoot = item == root_;
        // A directory counts itself, its own "." and one link for each subdirectory's "..": with
        // three mount directories the root reports 5, and an empty mount directory reports 2.
        attributes.setLinkCount(isRoot ? uint32_t(2 + mountDirectories_.size()) : 2);
        attributes.setSize(0);
        attributes.setAllocSize(0);
        attributes.setFlags(isRoot ? fskit::kHiddenFileFlag : 0);
    }
    attributes.setFileID(identifier.value());
    // The tree is one level deep, so the root is the parent of every item, itself included.
    attributes.setParentID(fskit::kRootDirectoryIdentifier);
    // The root's owner and group are atomic because activate stores them on the caller's thread
    // while this may run on the worker.
    attributes.setUID(item == root_ ? rootOwner_.load() : owner_);
    attributes.setGID(item == root_ ? rootGroup_.load() : group_);
    // All four times are the volume's creation time, so writing to the image does not alter them.
    attributes.setAccessTime(timestamp_);
    attributes.setModifyTime(timestamp_);
    attributes.setChangeTime(timestamp_);
    attributes.setBirthTime(timestamp_);
    attributes.setInhibitKernelOffloadedIO(true);
    return attributes;
}

int64_t TVCSectorRawVolume::maximumFileSizeInBits() {
    // The layer's limit is 2^bits - 1: the fewest bits that reach the size.
    int64_t bits = 0;
    // For a size of 1048576, which is 2^20, the loop counts 21: 20 bits would only reach 1048575.
    // A size of 0 gives 0.
    for (uint64_t size = geometry_.size; size; size >>= 1) ++bits;
    return bits;
}

fskit::StatFSResult TVCSectorRawVolume::volumeStatistics() {
    fskit::StatFSResult statistics;
    statistics.blockSize = 512;
    statistics.ioSize = 1048576;
    // Integer division leaves out a last partial block: 1049000 bytes count as 2048 blocks.
    statistics.totalBlocks = geometry_.size / 512;
    statistics.freeBlocks = 0;
    statistics.availableBlocks = 0;
    // The root and the image, plus the mount directories: three of those make 5.
    statistics.totalFiles = 2 + mountDirectories_.size();
    statistics.freeFiles = 0;
    return statistics;
}

// Lifecycle.

void TVCSectorRawVolume::activate(const fskit::TaskOptions& options, fskit::Reply<ItemRef> reply) {
    // Only a process with effective user 0 may hand the root folder to another user; otherwise the
    // options are ignored. The values are stored before the work is queued, so attribute requests
    // queued afterwards already see them.
    if (::geteuid() == 0) {
        const fskit::MountOptions parsed = fskit::parseMountOptions(options);
        // Yields nothing for an absent key or when decimalId gives no number. The two options are
        // applied separately, so a lone "uid" leaves the group as it was.
        auto number = [&](const char* key) -> std::optional<uint32_t> {
            const auto found = parsed.values.find(key);
            return found == parsed.values.end() ? std::nullopt : decimalId(found->second);
        };
        if (const auto uid = number("uid")) rootOwner_ = *uid;
        if (const auto gid = number("gid")) rootGroup_ = *gid;
    }
    worker_.async([this, reply] {
        // A closed volume or a failed activation is final; a later call cannot revive it.
        if (closed_ || activationFailed_) return reply.fail(EBADF);
        // Repeating a successful activation answers the root again without a second open.
        if (disk_) return reply(root_);
        FSError failure = FSError::posix(EBADF);
        try {
            if (!opener_) throw PlatformError::posix(EBADF);
            auto opener = std::move(opener_);
            // Cleared before the call, so that an opener that throws is not tried again. The
            // explicit null is needed because a moved-from std::function has an unspecified state.
            opener_ = nullptr;
            disk_ = opener();
            if (!disk_) throw PlatformError::posix(EBADF);
            // Sizes, modes and statistics are answered from the constructor's geometry and mode,
            // so a disk that differs would contradict them. disk_ is already set at this point,
            // which lets closeVolume below close the rejected disk.
            if (!(disk_->geometry() == geometry_) || disk_->readOnly() != readOnly_) throw PlatformError::posix(ESTALE);
            // If this throws, the activation fails as a whole and the newly opened disk is closed
            // again.
            if (didActivate_) didActivate_();
            didActivate_ = nullptr;
            return reply(root_);
        } catch (...) {
            failure = mapped(std::current_exception());
        }
        // Set before closing: should closeVolume throw and keep the disk, isActive still refuses
        // all use of it, and finish can try the close again.
        activationFailed_ = true;
        try {
            closeVolume();
        } catch (...) {
            // An error while closing takes the place of the one that made the activation fail.
            return reply.fail(mapped(std::current_exception()));
        }
        reply.fail(failure);
    });
}

void TVCSectorRawVolume::mount(const fskit::TaskOptions&, fskit::Reply<> reply) {
    worker_.async([this, reply] {
        if (!isActive()) return reply.fail(EBADF);
        reply();
    });
}

void TVCSectorRawVolume::unmount(fskit::Reply<> reply) {
    // Closes nothing; the disk stays open until deactivate or finish. Going through the queue
    // delays the reply until the work queued earlier has run.
    worker_.async([reply] { reply(); });
}

void TVCSectorRawVolume::deactivate(const fskit::TaskOptions&, fskit::Reply<> reply) { finish(std::move(reply)); }

void TVCSectorRawVolume::finish(fskit::Reply<> reply) {
    worker_.async([this, reply] {
        try {
            closeVolume();
        } catch (...) {
            return reply.fail(mapped(std::current_exception()));
        }
        reply();
    });
}

void TVCSectorRawVolume::closeVolume() {
    // Comes before the disk is closed. Unlike publishPendingWriteFailure, this lets an exception
    // from didFailWrite_ out, which leaves the disk open for the next attempt. Without a callback
    // the failure counts as published.
    if (!writeFailurePublished_ && pendingWriteFailure_) {
        if (didFailWrite_) didFailWrite_(*pendingWriteFailure_);
        writeFailurePublished_ = true;
    }
    if (!closed_) {
        if (disk_) disk_->close();
        disk_.reset();
        opener_ = nullptr;
        didActivate_ = nullptr;
        // Set last, so that a close that throws leaves disk_ in place and the whole block runs
        // again on the next call.
        closed_ = true;
    }
    // Has its own flag because didClose_ can throw after the disk is gone; the next call then
    // repeats just this step.
    if (!closureAcknowledged_) {
        if (didClose_) didClose_();
        closureAcknowledged_ = true;
    }
}

// Attributes and namespace.

void TVCSectorRawVolume::getAttributes(const fskit::GetAttributesRequest&, const ItemRef& item,
                                       fskit::Reply<fskit::ItemAttributes> reply) {
    worker_.async([this, item, reply] { reply.answer(itemAttributes(item)); });
}

void TVCSectorRawVolume::setAttributes(const fskit::SetAttributesRequest&, const ItemRef&,
                                       fskit::Reply<fskit::ItemAttributes> reply) {
    // Refused on writable volumes too, so the image can be neither truncated nor extended nor
    // given another mode.
    reply.fail(EROFS);
}

void TVCSectorRawVolume::lookupItem(const fskit::FileName& name, const ItemRef& directory,
                                    fskit::Reply<fskit::ItemAndName> reply) {
    if (!isDirectory(directory)) return reply.fail(ENOTDIR);
    const auto text = name.string();
    // A name that has no string form matches nothing and ends at ENOENT.
    if (text) {
        if (*text == ".") return reply(fskit::ItemAndName{directory, name});
        // Right for the root as well, which is its own parent.
        if (*text == "..") return reply(fskit::ItemAndName{root_, name});
        if (*text == kImageName && directory == root_)
            return reply(fskit::ItemAndName{image_, fskit::FileName::fromString(kImageName)});
        // The reply carries the stored spelling, not the requested one, wherever
        // canonicallyEquivalent accepts a different form. The image is tested earlier by exact
        // comparison and so takes precedence.
        if (directory == root_) {
            for (const auto& mountDirectory : mountDirectories_)
                if (canonicallyEquivalent(mountDirectory.name, *text))
                    return reply(
                        fskit::ItemAndName{mountDirectory.item, fskit::FileName::fromString(mountDirectory.name)});
        }
    }
    reply.fail(ENOENT);
}

// Nothing to free: the volume keeps its items for its whole life, and later requests must still
// match the same pointers.
void TVCSectorRawVolume::reclaimItem(const ItemRef&, fskit::Reply<> reply) { reply(); }

void TVCSectorRawVolume::readSymbolicLink(const ItemRef&, fskit::Reply<fskit::FileName> reply) { reply.fail(EINVAL); }

void TVCSectorRawVolume::createItem(const fskit::FileName&, fskit::ItemType, const ItemRef&,
                                    const fskit::SetAttributesRequest&, fskit::Reply<fskit::ItemAndName> reply) {
    reply.fail(EROFS);
}

void TVCSectorRawVolume::createSymbolicLink(const fskit::FileName&, const ItemRef&, const fskit::SetAttributesRequest&,
                                            const fskit::FileName&, fskit::Reply<fskit::ItemAndName> reply) {
    reply.fail(EROFS);
}

void TVCSectorRawVolume::createLink(const ItemRef&, const fskit::FileName&, const ItemRef&,
                                    fskit::Reply<fskit::FileName> reply) {
    reply.fail(EROFS);
}

void TVCSectorRawVolume::removeItem(const ItemRef&, const fskit::FileName&, const ItemRef&, fskit::Reply<> reply) {
    reply.fail(EROFS);
}

void TVCSectorRawVolume::renameItem(const ItemRef&, const ItemRef&, const fskit::FileName&, const fskit::FileName&,
                                    const ItemRef&, const ItemRef&, fskit::Reply<fskit::FileName> reply) {
    reply.fail(EROFS);
}

std::vector<TVCSectorRawVolume::Entry> TVCSectorRawVolume::directoryEntries(const ItemRef& directory,
                                                                            bool withDots) const {
    // The order matters, since enumerateDirectory uses positions in this list as cookies. New
    // kinds of entries would shift the positions of those behind them.
    std::vector<Entry> entries;
    if (withDots) {
        entries.push_back({".", directory});
        entries.push_back({"..", root_});
    }
    if (directory == root_) {
        entries.push_back({kImageName, image_});
        for (const auto& mountDirectory : mountDirectories_)
            entries.push_back({mountDirectory.name, mountDirectory.item});
    }
    return entries;
}

void TVCSectorRawVolume::enumerateDirectory(const ItemRef& directory, fskit::DirectoryCookie cookie,
                                            fskit::DirectoryVerifier, const fskit::GetAttributesRequest* attributes,
                                            fskit::DirectoryEntryPacker& packer,
                                            fskit::Reply<fskit::DirectoryVerifier> reply) {
    // Only the presence of the request is noted, so the queued work does not depend on the
    // pointer. The packer, in contrast, is captured by reference and must live until the reply.
    const bool wantsAttributes = attributes != nullptr;
    worker_.async([this, directory, cookie, wantsAttributes, &packer, reply] {
        if (!isDirectory(directory)) return reply.fail(ENOTDIR);
        // Dot entries are listed only when no attributes are wanted. Positions therefore differ
        // between the two forms, and a cookie fits only the form that produced it.
        const auto entries = directoryEntries(directory, !wantsAttributes);
        // A cookie equal to the count is the regular end of a listing and gets a successful reply
        // with no entries.
        if (cookie > entries.size()) return reply.fail(EINVAL);
        for (size_t index = size_t(cookie); index < entries.size(); ++index) {
            const Entry& entry = entries[index];
            const auto identifier = itemIdentifier(entry.item);
            const fskit::ItemType type = entry.item == image_ ? fskit::ItemType::file : fskit::ItemType::directory;
            std::optional<fskit::ItemAttributes> entryAttributes;
            if (wantsAttributes) {
                auto built = itemAttributes(entry.item);
                if (built.ok()) entryAttributes = built.value();
            }
            // Each entry carries the position after it. For the root with dots, "disk.raw" has
            // index 2 and cookie 3; if the packer refuses the next entry, a call with cookie 3
            // resumes at index 3, the first mount directory.
            if (!packer.packEntry(fskit::FileName::fromString(entry.name), type, identifier.value(), index + 1,
                                  entryAttributes ? &*entryAttributes : nullptr))
                break;
        }
        // The verifier is constant because the namespace is, so cookies from earlier calls stay
        // valid and the incoming verifier needs no check.
        reply(fskit::DirectoryVerifier{1});
    });
}

// Opens, closes and the kernel's data cache.

std::optional<FSError> TVCSectorRawVolume::openRefusal(const ItemRef& item, fskit::OpenModes modes) const {
    // Tested before the item, so a write open on a read-only volume answers EROFS even for an
    // unknown item.
    if ((modes & fskit::kOpenModeWrite) && readOnly_) return FSError::posix(EROFS);
    if (!isKnown(item)) return FSError::posix(EINVAL);
    return std::nullopt;
}

void TVCSectorRawVolume::noteImageConsumer(const ItemRef& item, bool open) {
    if (item != image_) return;
    // Two flags rather than one, because before the first open both are false: an image not yet
    // opened must not pass for one the kernel has closed. This is no counter; the latest call
    // decides.
    imageHasOpenReferences_ = open;
    imageClosedByKernel_ = !open;
    unifiedLog(kLogSubsystem, "sector-sync", LogLevel::debug,
               std::string("disk.raw consumerOpen=") + (open ? "true" : "false"));
}

fskit::KernelCacheCoherency TVCSectorRawVolume::grant(const ItemRef& item, fskit::DataCacheMode cacheMode) const {
    // Grants 1 only for the image of a read-only volume and cache mode 1 or 2. On a writable
    // volume each request gets 0.
    return item == image_ && readOnly_ && (cacheMode == 1 || cacheMode == 2) ? 1 : 0;
}

void TVCSectorRawVolume::openItem(const ItemRef& item, fskit::OpenModes modes, fskit::Reply<> reply) {
    worker_.async([this, item, modes, reply] {
        if (auto refusal = openRefusal(item, modes)) return reply.fail(*refusal);
        noteImageConsumer(item, true);
        reply();
    });
}

void TVCSectorRawVolume::closeItem(const ItemRef& item, fskit::OpenModes keptModes, fskit::Reply<> reply) {
    worker_.async([this, item, keptModes, reply] {
        // Modes that are kept mean the image is still in use, so only a close that keeps none
        // marks it as closed.
        noteImageConsumer(item, keptModes != 0);
        reply();
    });
}

void TVCSectorRawVolume::open(const ItemRef& item, fskit::OpenModes modes, fskit::DataCacheMode cacheMode,
                              fskit::Reply<fskit::OpenItemResult> reply) {
    worker_.async([this, item, modes, cacheMode, reply] {
        if (auto refusal = openRefusal(item, modes)) return reply.fail(*refusal);
        noteImageConsumer(item, true);
        const fskit::KernelCacheCoherency granted = grant(item, cacheMode);
        if (item == image_)
            unifiedLog(kLogSubsystem, "sector-cache", LogLevel::notice,
                       "disk.raw cache request=" + std::to_string(cacheMode) + " granted=" + std::to_string(granted) +
                           " ro=" + (readOnly_ ? "true" : "false"));
        reply(fskit::OpenItemResult{granted});
    });
}

void TVCSectorRawVolume::close(const ItemRef& item, fskit::Reply<> reply) {
    worker_.async([this, item, reply] {
        noteImageConsumer(item, false);
        reply();
    });
}

void TVCSectorRawVolume::upgrade(const ItemRef& item, fskit::DataCacheMode cacheMode,
                                 fskit::Reply<fskit::UpgradeItemResult> reply) {
    // Needs no queue, since isKnown and grant read only const fields, and the open state is left
    // alone.
    if (!isKnown(item)) return reply.fail(EINVAL);
    reply(fskit::UpgradeItemResult{grant(item, cacheMode)});
}

// Data.

void TVCSectorRawVolume::read(const ItemRef& item, off_t offset, size_t length, fskit::MutableFileDataBuffer& buffer,
                              fskit::Reply<size_t> reply) {
    // The buffer is captured by reference and filled on the worker, so it must outlive the call
    // until the reply.
    worker_.async([this, item, offset, length, &buffer, reply] {
        if (!isActive()) return reply.fail(EBADF);
        // The sign is checked before the cast below, which would turn -1 into 2^64 - 1. The length
        // check keeps the span inside the buffer.
        if (item != image_ || offset < 0 || length > buffer.length()) return reply.fail(EINVAL);
        try {
            reply(disk_->read(std::span<uint8_t>(buffer.data(), length), uint64_t(offset)));
        } catch (...) {
            reply.fail(mapped(std::current_exception()));
        }
    });
}

void TVCSectorRawVolume::publishPendingWriteFailure() {
    if (writeFailurePublished_ || !pendingWriteFailure_) return;
    // Exceptions stop here so that write and synchronize can still send their own reply. The flag
    // is set only once the callback has returned.
    try {
        if (didFailWrite_) didFailWrite_(*pendingWriteFailure_);
        writeFailurePublished_ = true;
    } catch (...) {
        // Told again at the next write, synchronize or close.
    }
}

void TVCSectorRawVolume::write(std::span<const uint8_t> contents, const ItemRef& item, off_t offset,
                               fskit::Reply<size_t> reply) {
    // Captures the span, not a copy of its bytes: the caller's memory must stay valid until the
    // reply.
    worker_.async([this, contents, item, offset, reply] {
        if (!isActive()) return reply.fail(EBADF);
        if (readOnly_) return reply.fail(EROFS);
        if (item != image_ || offset < 0) return reply.fail(EINVAL);
        if (pendingWriteFailure_) {
            publishPendingWriteFailure();
            return reply.fail(codeError(*pendingWriteFailure_));
        }
        try {
            return reply(disk_->write(contents, uint64_t(offset)));
        } catch (...) {
            const FSError error = mapped(std::current_exception());
            // Recorded before publishing, which reads it. This first reply carries the full error,
            // while later writes get only the recorded code: an error from a non-POSIX domain is
            // passed on once and then answered as EIO.
            pendingWriteFailure_ = recordedCode(error);
            publishPendingWriteFailure();
            reply.fail(error);
        }
    });
}

void TVCSectorRawVolume::synchronize(fskit::SyncFlags flags, fskit::Reply<> reply) {
    worker_.async([this, flags, reply] {
        if (!isActive()) return reply.fail(EBADF);
        std::optional<FSError> diskError;
        try {
            // Runs even with a write failure pending, so data accepted before that failure is
            // still synchronized.
            disk_->synchronize();
        } catch (...) {
            diskError = mapped(std::current_exception());
        }
        // Must precede the test below, which reads the flag this may set.
        publishPendingWriteFailure();
        std::optional<FSError> pendingError;
        // After a failed write, a close that keeps no modes and a successful publication,
        // synchronize reports just the disk's result. Opening the image again brings the recorded
        // error back.
        const bool released = imageClosedByKernel_ && !imageHasOpenReferences_ && writeFailurePublished_;
        if (pendingWriteFailure_ && !released) pendingError = codeError(*pendingWriteFailure_);
        // An error from this synchronize takes precedence over the older write failure.
        std::optional<FSError> replied = diskError ? diskError : pendingError;
        unifiedLog(kLogSubsystem, "sector-sync", LogLevel::debug,
                   "volume synchronize flags=" + std::to_string(flags) +
                       " result=" + std::to_string(replied ? replied->code : 0));
        if (replied) return reply.fail(*replied);
        reply();
    });
}

}  // namespace tessarine::fsextension
