/*
 * Answers the kernel's directory reads by running a volume enumeration whose packer collects
 * entries until the request's buffer or the entry limit is full. Opening a directory creates a
 * handle that carries the volume's verifier from one read to the next, and releasing it ends that
 * handle. A plain read writes entries straight into the reply buffer, while a read with attributes
 * first gathers them and then registers each in the node table. Offsets given to the kernel are
 * volume cookies shifted past the dot entries added here, so a later read can resume from any of
 * them.
 */
#include "platform/fskit/fuse_directory_listing.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/fuse_attributes.h"
#include "platform/fskit/fuse_call.h"
#include "platform/fskit/fuse_reply_buffer.h"

namespace tessarine::fskit {

// What one open directory remembers between reads: the verifier of its last successful
// enumeration, which the next one hands back to the volume.
struct FuseDirectoryListing::Handle {
    // The kernel lists one open directory one call at a time; atomic all the same.
    std::atomic<DirectoryVerifier> verifier = kDirectoryVerifierInitial;
};

namespace {

// The kernel cannot show such a name; a packer skips it but keeps the place.
bool unshowable(const std::string& bytes) {
    return bytes.empty() || bytes.find('\0') != std::string::npos || bytes.find('/') != std::string::npos;
}

// The packer of a plain readdir: entries go into the kernel's buffer until it
// or the per-call limit is full.
class FusePacker final : public DirectoryEntryPacker {
public:
    // Both the buffer and the used count belong to readdir, so entries land behind the dots
    // already written and readdir sees the final length.
    FusePacker(fuse_req_t req, ReplyBuffer& buffer, size_t& used, unsigned limit, off_t offsetBase)
        : req_(req), buffer_(buffer), used_(used), limit_(limit), offsetBase_(offsetBase) {}

    bool packEntry(const FileName& name, ItemType type, ItemIdentifier itemID, DirectoryCookie nextCookie,
                   const ItemAttributes*) override {
        // Dot entries are not counted against the limit, and 0 means no limit.
        if (limit_ && packed_ >= limit_) return false;
        const std::string& bytes = name.bytes();
        // Returning true lets the enumeration go on; the name takes no room and does not count
        // towards the limit.
        if (unshowable(bytes)) return true;
        // With a null buffer libfuse writes nothing and only returns the padded size of the entry.
        size_t needed = fuse_add_direntry(req_, nullptr, 0, bytes.c_str(), nullptr, 0);
        if (used_ + needed > buffer_.size()) return false;
        struct stat st {};
        st.st_ino = itemID;
        st.st_mode = typeBits(type);
        // The offset stored with an entry is where the read after it starts. With two dots added,
        // a next cookie of 5 is stored as 7, and readdir turns 7 back into 5.
        fuse_add_direntry(req_, buffer_.data() + used_, buffer_.size() - used_, bytes.c_str(), &st,
                          static_cast<off_t>(nextCookie) + offsetBase_);
        used_ += needed;
        ++packed_;
        return true;
    }

private:
    fuse_req_t req_;
    ReplyBuffer& buffer_;
    size_t& used_;
    unsigned limit_;
    off_t offsetBase_;
    unsigned packed_ = 0;
};

// The packer of a readdirplus: takes the entries that fit, with their
// attributes when the volume gave them; the listing resolves and writes them
// once the enumeration has replied (the volume may hold its own locks while
// it packs).
class FusePlusPacker final : public DirectoryEntryPacker {
public:
    struct Entry {
        FileName name;
        ItemType type;
        ItemIdentifier itemID;
        off_t offset;
        std::optional<ItemAttributes> attributes;
    };

    FusePlusPacker(fuse_req_t req, size_t room, unsigned limit, off_t offsetBase)
        : req_(req), room_(room), limit_(limit), offsetBase_(offsetBase) {}

    bool packEntry(const FileName& name, ItemType type, ItemIdentifier itemID, DirectoryCookie nextCookie,
                   const ItemAttributes* attributes) override {
        if (limit_ && packed_ >= limit_) return false;
        const std::string& bytes = name.bytes();
        if (unshowable(bytes)) return true;
        size_t needed = fuse_add_direntry_plus(req_, nullptr, 0, bytes.c_str(), nullptr, 0);
        // Room is set aside here with the same size libfuse will use later, so each gathered entry
        // is sure to fit when readdirplus writes it.
        if (needed > room_) return false;
        room_ -= needed;
        entries_.push_back(Entry{name, type, itemID, static_cast<off_t>(nextCookie) + offsetBase_,
                                 attributes ? std::optional<ItemAttributes>(*attributes) : std::nullopt});
        ++packed_;
        return true;
    }

    std::vector<Entry>& entries() { return entries_; }

private:
    fuse_req_t req_;
    size_t room_;
    unsigned limit_;
    off_t offsetBase_;
    unsigned packed_ = 0;
    std::vector<Entry> entries_;
};

constexpr const char* kDots[] = {".", ".."};

}  // namespace

FuseDirectoryListing::FuseDirectoryListing(VolumeRef volume, FuseNodeTable& nodes, unsigned maxEntries,
                                           double entryTimeout)
    : volume_(std::move(volume)), nodes_(nodes), maxEntries_(maxEntries), entryTimeout_(entryTimeout) {}

// Frees the handles that were opened but never released.
FuseDirectoryListing::~FuseDirectoryListing() {
    for (Handle* handle : handles_) delete handle;
}

// The handle joins the set before the reply, since the kernel may use or release it as soon as the
// reply arrives.
void FuseDirectoryListing::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!nodes_.itemFor(ino)) return (void)fuse_reply_err(req, ESTALE);
    auto* handle = new Handle();
    {
        std::lock_guard lock(mutex_);
        handles_.insert(handle);
    }
    fi->fh = reinterpret_cast<uint64_t>(handle);
    // A failed reply means the open was interrupted and no release will follow, so the handle is
    // dropped here.
    if (fuse_reply_open(req, fi) != 0) forget(handle);
}

// Whoever erases the handle from the set deletes it, so a null or already forgotten pointer does
// nothing. The delete runs outside the lock.
void FuseDirectoryListing::forget(Handle* handle) {
    {
        std::lock_guard lock(mutex_);
        if (!handles_.erase(handle)) return;
    }
    delete handle;
}

void FuseDirectoryListing::releasedir(fuse_file_info* fi) { forget(reinterpret_cast<Handle*>(fi->fh)); }

void FuseDirectoryListing::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<Handle*>(fi->fh);
    ItemRef directory = nodes_.itemFor(ino);
    if (!directory || !handle) return (void)fuse_reply_err(req, ESTALE);
    if (off < 0) return (void)fuse_reply_err(req, EINVAL);
    ReplyBuffer buffer(size);
    size_t used = 0;
    bool addDots = !volume_->enumerationListsDotEntries();
    off_t base = addDots ? 2 : 0;
    if (addDots) {
        ItemIdentifier self = ino == FUSE_ROOT_ID ? kRootDirectoryIdentifier : ino;
        // Offset 0 writes both dots, offset 1 only the second, and from 2 on none.
        for (off_t index = off; index < 2; ++index) {
            size_t needed = fuse_add_direntry(req, nullptr, 0, kDots[index], nullptr, 0);
            if (used + needed > buffer.size()) return (void)fuse_reply_buf(req, buffer.data(), used);
            struct stat st {};
            st.st_ino = self;
            st.st_mode = S_IFDIR;
            fuse_add_direntry(req, buffer.data() + used, buffer.size() - used, kDots[index], &st, index + 1);
            used += needed;
        }
    }
    // Offsets up to the base start the enumeration afresh; with base 2, offset 3 becomes cookie 1.
    DirectoryCookie cookie = off > base ? static_cast<DirectoryCookie>(off - base) : kDirectoryCookieInitial;
    FusePacker packer(req, buffer, used, maxEntries_, base);
    auto verifier = awaitVolume<DirectoryVerifier>([&](auto reply) {
        volume_->enumerateDirectory(directory, cookie, handle->verifier, nullptr, packer, std::move(reply));
    });
    if (!verifier.ok()) {
        // Entries already in the buffer are sent in place of the error; the kernel's next read
        // resumes after them and meets the error if it persists.
        if (used > 0) return (void)fuse_reply_buf(req, buffer.data(), used);
        return (void)fuse_reply_err(req, errnoForError(verifier.error()));
    }
    handle->verifier = verifier.value();
    fuse_reply_buf(req, buffer.data(), used);
}

// Works in three steps: write the dots, let the volume fill the packer, then resolve and write the
// gathered entries. Resolving waits until awaitVolume has returned, so the node table is not
// entered from inside the volume's packing.
void FuseDirectoryListing::readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<Handle*>(fi->fh);
    ItemRef directory = nodes_.itemFor(ino);
    if (!directory || !handle) return (void)fuse_reply_err(req, ESTALE);
    if (off < 0) return (void)fuse_reply_err(req, EINVAL);
    ReplyBuffer buffer(size);
    size_t used = 0;
    // A volume asked for attributes lists no dot entries, even one that lists
    // them in a plain enumeration: they are always added here, as in readdir;
    // node ID 0: the kernel takes the name and links nothing.
    const off_t base = 2;
    ItemIdentifier self = ino == FUSE_ROOT_ID ? kRootDirectoryIdentifier : ino;
    for (off_t index = off; index < 2; ++index) {
        size_t needed = fuse_add_direntry_plus(req, nullptr, 0, kDots[index], nullptr, 0);
        if (used + needed > buffer.size()) return (void)fuse_reply_buf(req, buffer.data(), used);
        fuse_entry_param entry{};
        entry.attr.st_ino = self;
        entry.attr.st_mode = S_IFDIR;
        fuse_add_direntry_plus(req, buffer.data() + used, buffer.size() - used, kDots[index], &entry, index + 1);
        used += needed;
    }
    DirectoryCookie cookie = off > base ? static_cast<DirectoryCookie>(off - base) : kDirectoryCookieInitial;
    FusePlusPacker packer(req, buffer.size() - used, maxEntries_, base);
    GetAttributesRequest wanted{};
    auto verifier = awaitVolume<DirectoryVerifier>([&](auto reply) {
        volume_->enumerateDirectory(directory, cookie, handle->verifier, &wanted, packer, std::move(reply));
    });
    // A failure is reported only when nothing was gathered; otherwise the entries are sent and the
    // handle keeps its earlier verifier.
    if (!verifier.ok() && packer.entries().empty()) {
        if (used > 0) return (void)fuse_reply_buf(req, buffer.data(), used);
        return (void)fuse_reply_err(req, errnoForError(verifier.error()));
    }
    if (verifier.ok()) handle->verifier = verifier.value();
    // Every entry with a node ID counts as a lookup for the kernel, as a
    // lookup's answer does.
    std::vector<fuse_ino_t> registered;
    registered.reserve(packer.entries().size());
    for (auto& listed : packer.entries()) {
        fuse_entry_param entry{};
        // Attributes the volume gave are passed along; a null pointer tells the node table there
        // are none.
        auto resolved = nodes_.resolve(directory, listed.name, FuseNodeTable::kernelLookup,
                                       listed.attributes ? &*listed.attributes : nullptr);
        if (resolved.ok()) {
            entry = entryFor(resolved.value().nodeid, resolved.value().attributes, entryTimeout_);
            // Remembers each count taken, so that it can be given back if the reply fails.
            registered.push_back(resolved.value().nodeid);
        } else {
            // Gone since the listing: the name alone, as readdir gives it.
            entry.attr.st_ino = listed.itemID;
            entry.attr.st_mode = typeBits(listed.type);
        }
        used += fuse_add_direntry_plus(req, buffer.data() + used, buffer.size() - used, listed.name.bytes().c_str(),
                                       &entry, listed.offset);
    }
    // An interrupted request links nothing in the kernel.
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
        for (fuse_ino_t nodeid : registered) nodes_.drop(nodeid, FuseNodeTable::kernelLookup);
}

}  // namespace tessarine::fskit
