/*
 * Presents a cloud account as a read-only file system volume. Lookups and enumerations take a
 * folder's listing from the service and turn its entries into items with stable numeric
 * identifiers; reads then use the cloud ID, size and revision stored in the item. Two maps under
 * stateLock_ hold this state: one from cloud ID to number, one from number to live item.
 * Exceptions from these provider calls are translated into file system errors before the reply,
 * and calls that would change something answer EROFS.
 */
#include "fsextension/cloud/cloud_namespace_volume.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/errors/error.h"
#include "cloudcore/cloud_access_error.h"
#include "fsextension/name_folding.h"
#include "platform/files/path_names.h"

namespace tessarine::fsextension {

using fskit::FSError;
using fskit::ItemAttributes;
using fskit::ItemRef;
using fskit::ItemType;

namespace {

// Octal file type and permission bits together: 040000 marks a directory and 0555 lets everyone
// read and search it; 0100000 marks a regular file and 0444 lets everyone read it.
constexpr mode_t kDirectoryMode = 040555;
constexpr mode_t kFileMode = 0100444;

// Null for an item of another class as well as for a null item, so callers test the result before
// using it.
std::shared_ptr<CloudNamespaceItem> cloudItem(const ItemRef& item) {
    return std::dynamic_pointer_cast<CloudNamespaceItem>(item);
}

// Whole seconds since 1970, the fraction dropped.
timespec wholeSeconds(CloudDate date) { return timespec{time_t(std::floor(date + kCloudReferenceDateOffset)), 0}; }

// Names the kernel could not take as one path component.
bool isServableName(const std::string& name) { return isSingleComponentName(name) && name.size() <= 255; }

}  // namespace

std::shared_ptr<CloudNamespaceVolume> CloudNamespaceVolume::make(const CloudNamespaceDescriptor& descriptor,
                                                                 const CloudServiceSettings& settings,
                                                                 CloudItemIdentifierEncoder encoder) {
    return std::make_shared<CloudNamespaceVolume>(descriptor, CloudNamespaceService::make(descriptor, settings),
                                                  systemCloudClock().now(), std::move(encoder));
}

CloudNamespaceVolume::CloudNamespaceVolume(const CloudNamespaceDescriptor& descriptor,
                                           std::shared_ptr<CloudNamespaceService> service, CloudDate mountDate,
                                           CloudItemIdentifierEncoder encoder)
    : fskit::Volume(fskit::FSUuid{descriptor.volumeID.bytes()}, fskit::FileName::fromString(descriptor.displayName)),
      descriptor_(descriptor),
      service_(std::move(service)),
      mountTime_(wholeSeconds(mountDate)),
      rootItem_(std::make_shared<CloudNamespaceItem>(fskit::kRootDirectoryIdentifier, "/", "/",
                                                     fskit::kRootDirectoryIdentifier, "", ItemType::directory, 0,
                                                     std::nullopt)),
      encoder_(std::move(encoder)) {
    // The root is entered by hand because no listing contains it. Its number must be in itemsByID_
    // for itemIdentifier to finish its walk up the parents, and the root names itself as its own
    // parent.
    idsByCloudID_["/"] = fskit::kRootDirectoryIdentifier;
    itemsByID_[fskit::kRootDirectoryIdentifier] = rootItem_;
}

// Built from the item alone, without asking the provider. The four times are all the mount's, so
// they stay the same for as long as the volume lives.
ItemAttributes CloudNamespaceVolume::attributes(const CloudNamespaceItem& item) const {
    ItemAttributes attributes;
    attributes.setType(item.itemType);
    attributes.setMode(item.itemType == ItemType::directory ? kDirectoryMode : kFileMode);
    attributes.setLinkCount(1);
    attributes.setSize(item.size);
    attributes.setAllocSize(item.size);
    attributes.setFileID(item.id);
    attributes.setParentID(item.parentID);
    attributes.setModifyTime(mountTime_);
    attributes.setChangeTime(mountTime_);
    attributes.setAccessTime(mountTime_);
    attributes.setBirthTime(mountTime_);
    attributes.setInhibitKernelOffloadedIO(true);
    return attributes;
}

// Rethrows the exception to find its type, so it can be called with std::current_exception() from
// any catch block. Kinds with a useful errno of their own get it; the rest become EIO.
FSError CloudNamespaceVolume::fileSystemError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudAccessError& cloud) {
        switch (cloud.kind()) {
            case CloudAccessError::Kind::closed:
                return FSError::posix(ECANCELED);
            case CloudAccessError::Kind::remoteObjectChanged:
                return FSError::posix(ESTALE);
            case CloudAccessError::Kind::notAuthenticated:
                return FSError::posix(EACCES);
            default:
                return FSError::posix(EIO);
        }
    } catch (const Error& other) {
        // An error already in a domain the file system layer understands keeps its code. One from
        // another domain leaves the handler and ends as EIO at the bottom.
        const std::string domain = other.errorDomain();
        if (domain == fskit::kPOSIXErrorDomain || domain == fskit::kFSKitErrorDomain) return FSError::bridging(other);
    } catch (const FSError& layer) {
        return layer;
    } catch (...) {
    }
    return FSError::posix(EIO);
}

void CloudNamespaceVolume::closeService() { service_->close(); }

// Only the sizes and the type name are set; 1 << 20 makes the preferred transfer 1 MiB. The counts
// of blocks and files keep their defaults, as nothing here asks the provider for them.
fskit::StatFSResult CloudNamespaceVolume::volumeStatistics() {
    fskit::StatFSResult statistics;
    statistics.blockSize = 4096;
    statistics.ioSize = 1 << 20;
    statistics.fileSystemTypeName = "tessarine-cloud";
    return statistics;
}

// The root item exists since construction, so activation needs no request to the provider and
// cannot fail on the network.
void CloudNamespaceVolume::activate(const fskit::TaskOptions&, fskit::Reply<ItemRef> reply) { reply(rootItem_); }
void CloudNamespaceVolume::mount(const fskit::TaskOptions&, fskit::Reply<> reply) { reply(); }
void CloudNamespaceVolume::unmount(fskit::Reply<> reply) { reply(); }

// The thread holds its own reference to the service, so the volume may be destroyed while closing
// is still under way. The reply does not tell whether closing has finished.
void CloudNamespaceVolume::deactivate(const fskit::TaskOptions&, fskit::Reply<> reply) {
    // Closing may wait for transfers; deactivation does not.
    std::thread([service = service_] { service->close(); }).detach();
    reply();
}

void CloudNamespaceVolume::synchronize(fskit::SyncFlags, fskit::Reply<> reply) { reply(); }

void CloudNamespaceVolume::getAttributes(const fskit::GetAttributesRequest&, const ItemRef& item,
                                         fskit::Reply<ItemAttributes> reply) {
    const auto cloud = cloudItem(item);
    if (!cloud) return reply.fail(EINVAL);
    reply(attributes(*cloud));
}

void CloudNamespaceVolume::setAttributes(const fskit::SetAttributesRequest&, const ItemRef&,
                                         fskit::Reply<ItemAttributes> reply) {
    reply.fail(EROFS);
}

// Must be called with stateLock_ held. A cloud ID keeps its number for the life of the volume,
// even after its item is reclaimed: with nextRawID_ at 100, a new file gets 100 and the next new
// one 101, and meeting the first again gives 100.
std::shared_ptr<CloudNamespaceItem> CloudNamespaceVolume::itemFor(const CloudProviderItem& provided,
                                                                  const CloudNamespaceItem& parent) {
    auto [known, added] = idsByCloudID_.try_emplace(provided.id, nextRawID_);
    if (added) ++nextRawID_;
    const fskit::ItemIdentifier id = known->second;
    if (auto live = itemsByID_.find(id); live != itemsByID_.end()) {
        // The live object is reused only while revision, name and parent all match, so repeated
        // lookups return the same item.
        const CloudNamespaceItem& item = *live->second;
        if (item.revision == provided.revision && item.itemName == provided.name && item.parentID == parent.id)
            return live->second;
    }
    // A folder is listed by its folderID but a file is read by its id, so cloudID takes whichever
    // its later requests need; the number is always keyed by id. A size the provider leaves out
    // becomes 0.
    auto made = std::make_shared<CloudNamespaceItem>(
        id, provided.isFolder ? provided.folderID : provided.id, parent.cloudID, parent.id, provided.name,
        provided.isFolder ? ItemType::directory : ItemType::file, provided.size.value_or(0), provided.revision);
    // Replaces an outdated object under the same number. Whoever still holds the old one keeps its
    // old name and revision, which is why reclaimItem compares objects and not only numbers.
    itemsByID_[id] = made;
    return made;
}

// Locks for one item at a time, after the listing has been fetched, so stateLock_ is never held
// while the provider is being asked.
std::shared_ptr<CloudNamespaceItem> CloudNamespaceVolume::mapped(const CloudProviderItem& provided,
                                                                 const CloudNamespaceItem& parent) {
    std::lock_guard lock(stateLock_);
    return itemFor(provided, parent);
}

// Searches the folder's listing in two passes, exact and then folded, and answers with the first
// match. A name that has no string form is refused with EINVAL, like a parent that is not a
// directory.
void CloudNamespaceVolume::lookupItem(const fskit::FileName& name, const ItemRef& directory,
                                      fskit::Reply<fskit::ItemAndName> reply) {
    const auto parent = cloudItem(directory);
    const std::optional<std::string> wanted = name.string();
    if (!parent || parent->itemType != ItemType::directory || !wanted) return reply.fail(EINVAL);
    try {
        // The default stop token never asks for a stop, so the call waits until the listing is
        // complete or fails. The listing is a local copy and must stay in place while found points
        // into it.
        const CloudNamespaceService::Listing listing = service_->listing(parent->cloudID, {});
        // The exact spelling first: two names equal but for case are two files.
        const CloudProviderItem* found = nullptr;
        for (const auto& item : listing.items)
            if (isServableName(item.name) && item.name == *wanted) {
                found = &item;
                break;
            }
        // Among several folded matches the listing's order decides, and folders sort first: with a
        // folder "Data" and a file "data", asking for "DATA" finds the folder, while "data" was
        // already matched exactly above.
        if (!found) {
            const std::string folded = foldedName(*wanted);
            for (const auto& item : listing.items)
                if (isServableName(item.name) && foldedName(item.name) == folded) {
                    found = &item;
                    break;
                }
        }
        if (!found) return reply.fail(ENOENT);
        const auto item = mapped(*found, *parent);
        // The reply carries the provider's spelling, which after a folded match differs from the
        // name that was asked for.
        reply(fskit::ItemAndName{item, fskit::FileName::fromString(found->name)});
    } catch (...) {
        reply.fail(fileSystemError(std::current_exception()));
    }
}

// Forgets the live object but not its number in idsByCloudID_, so the file comes back under the
// same identifier. The root is kept, since paths to it must always resolve. An item of another
// class is ignored and still answered as done.
void CloudNamespaceVolume::reclaimItem(const ItemRef& item, fskit::Reply<> reply) {
    if (const auto cloud = cloudItem(item); cloud && cloud->id != fskit::kRootDirectoryIdentifier) {
        std::lock_guard lock(stateLock_);
        // The number may by now belong to a newer object made by itemFor; reclaiming the old one
        // must not remove that.
        if (auto live = itemsByID_.find(cloud->id); live != itemsByID_.end() && live->second == cloud)
            itemsByID_.erase(live);
    }
    reply();
}

void CloudNamespaceVolume::readSymbolicLink(const ItemRef&, fskit::Reply<fskit::FileName> reply) { reply.fail(EINVAL); }

// From here to renameItem the arguments are not looked at: a request fails with EROFS even where
// the name or the item would be wrong too.
void CloudNamespaceVolume::createItem(const fskit::FileName&, ItemType, const ItemRef&,
                                      const fskit::SetAttributesRequest&, fskit::Reply<fskit::ItemAndName> reply) {
    reply.fail(EROFS);
}

void CloudNamespaceVolume::createSymbolicLink(const fskit::FileName&, const ItemRef&,
                                              const fskit::SetAttributesRequest&, const fskit::FileName&,
                                              fskit::Reply<fskit::ItemAndName> reply) {
    reply.fail(EROFS);
}

void CloudNamespaceVolume::createLink(const ItemRef&, const fskit::FileName&, const ItemRef&,
                                      fskit::Reply<fskit::FileName> reply) {
    reply.fail(EROFS);
}

void CloudNamespaceVolume::removeItem(const ItemRef&, const fskit::FileName&, const ItemRef&, fskit::Reply<> reply) {
    reply.fail(EROFS);
}

void CloudNamespaceVolume::renameItem(const ItemRef&, const ItemRef&, const fskit::FileName&, const fskit::FileName&,
                                      const ItemRef&, const ItemRef&, fskit::Reply<fskit::FileName> reply) {
    reply.fail(EROFS);
}

// A cookie is the index of the next listing entry to serve, and each entry is packed with the
// cookie that follows it. If three of five entries fit, the last one carried cookie 3, and the
// next call resumes at index 3, the fourth entry.
void CloudNamespaceVolume::enumerateDirectory(const ItemRef& directory, fskit::DirectoryCookie cookie,
                                              fskit::DirectoryVerifier verifier,
                                              const fskit::GetAttributesRequest* wanted,
                                              fskit::DirectoryEntryPacker& packer,
                                              fskit::Reply<fskit::DirectoryVerifier> reply) {
    const auto parent = cloudItem(directory);
    if (!parent || parent->itemType != ItemType::directory) return reply.fail(ENOTDIR);
    try {
        const CloudNamespaceService::Listing listing = service_->listing(parent->cloudID, {});
        // Cookies mean something only within one sorted listing. If the cached listing expired
        // between two calls, the new one has another verifier, and the caller is refused rather
        // than given skipped or repeated entries. A cookie equal to the number of items is valid
        // and simply yields nothing more.
        if ((verifier != fskit::kDirectoryVerifierInitial && verifier != listing.verifier) ||
            cookie > listing.items.size())
            return reply.fail(FSError::invalidDirectoryCookie());
        // Names left out below still use up their index, so cookies stay true positions in the
        // listing.
        for (size_t index = size_t(cookie); index < listing.items.size(); ++index) {
            const CloudProviderItem& provided = listing.items[index];
            // A hostile listing's name that no path could hold is left out.
            if (!isServableName(provided.name)) continue;
            const auto item = mapped(provided, *parent);
            const ItemAttributes itemAttributes = attributes(*item);
            // The packer refuses an entry it has no room for. That is a normal end: the reply
            // still succeeds, and the refused entry is the first one of the next call.
            if (!packer.packEntry(fskit::FileName::fromString(provided.name), item->itemType, item->id, index + 1,
                                  wanted ? &itemAttributes : nullptr))
                break;
        }
        reply(listing.verifier);
    } catch (...) {
        reply.fail(fileSystemError(std::current_exception()));
    }
}

// Reads at the size and revision the item was made with, not those of a newer listing. A start at
// or past the end, or a zero length, gives 0 bytes without a request.
void CloudNamespaceVolume::read(const ItemRef& item, off_t offset, size_t length, fskit::MutableFileDataBuffer& buffer,
                                fskit::Reply<size_t> reply) {
    const auto file = cloudItem(item);
    if (!file || file->itemType != ItemType::file || offset < 0) return reply.fail(EINVAL);
    if (uint64_t(offset) >= file->size || length == 0) return reply(size_t(0));
    try {
        // The check above put offset below the size, so the subtraction cannot wrap. For a file of
        // 1000 bytes, 200 bytes asked at offset 900 become 100.
        const uint64_t wanted = std::min<uint64_t>(length, file->size - uint64_t(offset));
        const CloudBytes bytes =
            service_->read(file->cloudID, file->revision, file->size, uint64_t(offset), wanted, {});
        // The provider may answer with fewer or more bytes than asked and the buffer may be
        // smaller than length, so the smallest of the three bounds the copy.
        const size_t copied = std::min({bytes.size(), buffer.length(), length});
        std::memcpy(buffer.data(), bytes.data(), copied);
        reply(copied);
    } catch (...) {
        reply.fail(fileSystemError(std::current_exception()));
    }
}

void CloudNamespaceVolume::write(std::span<const uint8_t>, const ItemRef&, off_t, fskit::Reply<size_t> reply) {
    reply.fail(EROFS);
}

// Encodes the root first and then each folder down to the item, since an identifier contains its
// parent's. For a/b.txt the chain is collected as b.txt, a and then walked in reverse. The root
// itself has an empty chain and gets the identifier encoded before the loop.
fskit::Result<std::string> CloudNamespaceVolume::itemIdentifier(const std::shared_ptr<CloudNamespaceItem>& item) {
    if (!encoder_) return FSError::posix(ENODATA);
    // The item as it serves its bytes, then its live parents up to the root,
    // taken under the lock. A hostile listing can make a folder its own
    // ancestor: a chain longer than the live items is one.
    std::vector<std::shared_ptr<CloudNamespaceItem>> chain;
    {
        std::lock_guard lock(stateLock_);
        std::shared_ptr<CloudNamespaceItem> step = item;
        while (step->id != fskit::kRootDirectoryIdentifier) {
            // With the root, A and B live, the map holds 3 items and a sound chain stays within
            // that. If A were its own parent, the chain would grow to 4 entries and end here with
            // EIO.
            if (chain.size() > itemsByID_.size()) return FSError::posix(EIO);
            chain.push_back(step);
            auto parent = itemsByID_.find(step->parentID);
            // A parent that has been reclaimed breaks the chain, and the identifier cannot be
            // built without it.
            if (parent == itemsByID_.end()) return FSError::posix(EIO);
            step = parent->second;
        }
    }
    // The lock is released by now, so the encoder runs without blocking other calls; the chain's
    // references keep the items alive meanwhile.
    CloudFileProviderItemIdentity identity;
    identity.kind = CloudFileProviderItemIdentity::Kind::providerRoot;
    identity.provider = descriptor_.provider;
    identity.accountID = descriptor_.accountID;
    identity.fileID = "/";
    identity.folderID = "/";
    identity.name = descriptor_.displayName;
    identity.isFolder = true;
    std::string identifier = encoder_(identity);
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        // Each identifier embeds its parent's: no deeper one fits either.
        if (identifier.size() > kMaximumItemIdentifierBytes) break;
        const CloudNamespaceItem& below = **step;
        // One identity is reused for all steps: provider and account carry over from the root,
        // while the other fields are set anew each time, so nothing of the parent remains but its
        // identifier.
        identity.kind = CloudFileProviderItemIdentity::Kind::remoteItem;
        identity.fileID = below.cloudID;
        identity.folderID = below.parentCloudID;
        identity.parentIdentifier = std::move(identifier);
        identity.name = below.itemName;
        identity.isFolder = below.itemType == ItemType::directory;
        identity.size = identity.isFolder ? std::nullopt : std::optional<uint64_t>(below.size);
        identity.revision = below.revision;
        identifier = encoder_(identity);
    }
    // Catches both an early break and a last identifier that came out too long, which the check
    // inside the loop does not see.
    if (identifier.size() > kMaximumItemIdentifierBytes) return FSError::posix(E2BIG);
    return identifier;
}

// One attribute is known, and any other name gets ENODATA. The value is built anew at each call,
// so it follows the current parents.
void CloudNamespaceVolume::getXattr(const fskit::FileName& name, const ItemRef& item, fskit::Reply<std::string> reply) {
    const auto cloud = cloudItem(item);
    if (!cloud) return reply.fail(EINVAL);
    if (name.bytes() != kItemIdentifierAttribute) return reply.fail(ENODATA);
    reply.answer(itemIdentifier(cloud));
}

// Without an encoder the list is empty, in keeping with the ENODATA that itemIdentifier gives
// then. With one, the name is listed without trying the encoding, so getXattr may still fail for
// an item whose chain is broken or whose identifier is too long.
void CloudNamespaceVolume::listXattrs(const ItemRef& item, fskit::Reply<std::vector<fskit::FileName>> reply) {
    if (!cloudItem(item)) return reply.fail(EINVAL);
    if (!encoder_) return reply(std::vector<fskit::FileName>{});
    reply(std::vector<fskit::FileName>{fskit::FileName::fromString(kItemIdentifierAttribute)});
}

}  // namespace tessarine::fsextension
