/*
 * Serves a small directory tree from memory as a mountable volume and logs calls for tests to
 * inspect. Loading checks the source for the magic, turns mount options into a tree and hands over
 * the volume; activation then gives out the root, from which lookups and creations give out
 * further items until they are reclaimed. Items carry just an identifier, and calls find the node
 * behind it in one map. Where locks nest, the order is treeMutex_, then mutex_, then the record's
 * mutex; keep to it, or two calls can deadlock.
 */
#include "tests/platform/fskit/testhost/memory_volume.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/fskit/block_resource.h"
#include "platform/fskit/fs_log.h"
#include "platform/fskit/mount_options.h"

namespace tessarine::fskit::testing {

// Makes a byte from its offset alone, so a reader can check any range of the big file without a
// stored copy. The product wraps modulo 2^64, which is well defined for unsigned integers. Offset
// 0 gives 0x00 and offset 1 gives 0xCB.
uint8_t memoryVolumeByte(uint64_t offset) {
    uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 29) ^ (offset >> 8));
}

// Holds the identifier and no pointer to the node, so an item may outlive its node: once the node
// is removed, nodeOf finds nothing and answers null instead of a dangling pointer.
class MemoryVolume::MemoryItem final : public Item {
public:
    explicit MemoryItem(ItemIdentifier id) : id(id) {}
    const ItemIdentifier id;
};

// Builds the tree before any call can arrive, hence without locks. Identifiers follow the order of
// the add calls: big.bin is 16, hello.txt 17, many 18, and its entries start at 19. That order is
// also the listing order, so inserting a line here shifts both.
MemoryVolume::MemoryVolume(std::shared_ptr<MemoryVolumeRecord> record, std::string fail, bool writable,
                           MemoryVolumeShape shape)
    : Volume(VolumeIdentifier{}, FileName::fromString("Test Volume")),
      record_(std::move(record)),
      fail_(std::move(fail)),
      writable_(writable),
      bigFileSize_(shape.bigFileSize),
      readsWithoutOpens_(shape.readsWithoutOpens) {
    Node root;
    root.id = kRootDirectoryIdentifier;
    root.parent = kParentOfRootIdentifier;
    root.path = "/";
    root.type = ItemType::directory;
    // The root is entered by hand because add() needs an existing parent and would give it an
    // ordinary identifier.
    nodes_[root.id] = root;
    nodes_[add(root.id, "big.bin", ItemType::file)].generated = true;
    add(root.id, "hello.txt", ItemType::file, "Hello, Tessarine!\n");
    ItemIdentifier many = add(root.id, "many", ItemType::directory);
    char name[32];
    for (int i = 0; i < shape.manyEntries; ++i) {
        std::snprintf(name, sizeof name, "entry-%04d", i);
        add(many, name, ItemType::file, std::string(name) + "\n");
    }
    ItemIdentifier sub = add(root.id, "sub", ItemType::directory);
    add(sub, "nested.txt", ItemType::file, "nested\n");
    // The root's item lives here for as long as the volume does and never enters live_, which is
    // why liveItemCount leaves it out.
    root_ = std::make_shared<MemoryItem>(kRootDirectoryIdentifier);
}

// The parent must exist, since nodes_[parent] would otherwise create an empty node, and the name
// must be free, since childByName would be overwritten while children gained a second entry.
// Callers check both beforehand and, after construction, hold treeMutex_.
ItemIdentifier MemoryVolume::add(ItemIdentifier parent, const std::string& name, ItemType type, std::string contents) {
    Node node;
    node.id = nextID_++;
    node.parent = parent;
    node.name = name;
    // The root's path already ends in a slash, so it is not joined with another: "/many" below the
    // root, "/many/entry-0000" one level down.
    node.path = (parent == kRootDirectoryIdentifier ? "/" : nodes_[parent].path + "/") + name;
    node.type = type;
    node.contents = std::move(contents);
    nodes_[parent].children.push_back(node.id);
    nodes_[parent].childByName[name] = node.id;
    nodes_[node.id] = node;
    return node.id;
}

// Unlinks the node from both of its parent's indexes, found through node.parent and node.name, so
// call it before changing either. The node itself stays in nodes_; the caller erases it or links
// it elsewhere.
void MemoryVolume::detach(Node& node) {
    Node& parent = nodes_[node.parent];
    parent.children.erase(std::remove(parent.children.begin(), parent.children.end(), node.id), parent.children.end());
    parent.childByName.erase(node.name);
}

size_t MemoryVolume::liveItemCount() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

// Answers null for a null item, an item of another class, and one whose node has been removed. The
// pointer leads into nodes_, where insertions do not move elements, so it holds until that node is
// erased; call with treeMutex_ held.
MemoryVolume::Node* MemoryVolume::nodeOf(const ItemRef& item) {
    auto* own = dynamic_cast<const MemoryItem*>(item.get());
    if (!own) return nullptr;
    auto found = nodes_.find(own->id);
    return found == nodes_.end() ? nullptr : &found->second;
}

MemoryVolume::Node* MemoryVolume::childNamed(const Node& directory, const std::string& name) {
    auto found = directory.childByName.find(name);
    // at() relies on childByName naming only nodes that exist; a stale entry would throw here.
    return found == directory.childByName.end() ? nullptr : &nodes_.at(found->second);
}

// Gives the same object for an identifier until it is reclaimed. reclaimItem depends on this, as
// it compares object identity and not just the identifier.
ItemRef MemoryVolume::liveItem(ItemIdentifier id) {
    if (id == kRootDirectoryIdentifier) return root_;
    std::lock_guard lock(mutex_);
    auto& slot = live_[id];
    if (!slot) slot = std::make_shared<MemoryItem>(id);
    return slot;
}

ItemAttributes MemoryVolume::attributesOf(const Node& node) const {
    ItemAttributes a;
    bool directory = node.type == ItemType::directory;
    uint64_t size = directory ? 0 : node.generated ? bigFileSize_ : node.contents.size();
    a.setType(node.type);
    a.setMode(directory ? 0755 : 0644);
    a.setLinkCount(directory ? 2 : 1);
    a.setUID(0);
    a.setGID(0);
    a.setFlags(0);
    a.setSize(size);
    // Rounds up to whole 4,096-byte blocks: the 18 bytes of hello.txt occupy 4,096, and an empty
    // file occupies 0.
    a.setAllocSize((size + 4095) / 4096 * 4096);
    a.setFileID(node.id);
    a.setParentID(node.parent);
    timespec t{1700000000, 0};
    a.setAccessTime(t);
    a.setModifyTime(t);
    a.setChangeTime(t);
    a.setBirthTime(t);
    return a;
}

// Fixed figures, 2,048 blocks of 4,096 bytes or 8 MiB, whatever size the tree was given.
StatFSResult MemoryVolume::volumeStatistics() {
    StatFSResult s;
    s.blockSize = 4096;
    s.ioSize = 1048576;
    s.totalBlocks = 2048;
    return s;
}

// The event is recorded before the failure is decided, so a test sees the attempt even when
// activation is refused. deactivate works the same way.
void MemoryVolume::activate(const TaskOptions&, Reply<ItemRef> reply) {
    record_->add("activate");
    if (fail_ == "activate") return reply.fail(EACCES);
    reply(root_);
}

void MemoryVolume::mount(const TaskOptions&, Reply<> reply) {
    record_->add("mount");
    reply();
}

void MemoryVolume::unmount(Reply<> reply) {
    record_->add("unmount");
    reply();
}

void MemoryVolume::deactivate(const TaskOptions&, Reply<> reply) {
    record_->add("deactivate");
    if (fail_ == "deactivate") return reply.fail(EIO);
    reply();
}

void MemoryVolume::synchronize(SyncFlags, Reply<> reply) {
    record_->add("synchronize");
    reply();
}

void MemoryVolume::getAttributes(const GetAttributesRequest&, const ItemRef& item, Reply<ItemAttributes> reply) {
    std::lock_guard tree(treeMutex_);
    {
        std::lock_guard lock(record_->mutex);
        ++record_->attributeQueries;
    }
    const Node* node = nodeOf(item);
    // An item of this volume without a node was removed, hence ENOENT; a null or foreign item is a
    // caller's mistake, hence EINVAL.
    if (!node) return reply.fail(dynamic_cast<const MemoryItem*>(item.get()) ? ENOENT : EINVAL);
    reply(attributesOf(*node));
}

void MemoryVolume::setAttributes(const SetAttributesRequest& request, const ItemRef& item,
                                 Reply<ItemAttributes> reply) {
    std::lock_guard tree(treeMutex_);
    Node* node = nodeOf(item);
    if (!node) return reply.fail(EINVAL);
    // The read-only refusal belongs to the size case alone: a request without a size gets the
    // current attributes back, even on a read-only volume.
    if (request.isValid(kAttributeSize)) {
        if (!writable_) return reply.fail(EROFS);
        if (node->type == ItemType::directory) return reply.fail(EISDIR);
        if (node->generated) return reply.fail(ENOTSUP);
        // Growing fills the new bytes with zeros; shrinking drops the tail.
        node->contents.resize(request.size);
    }
    reply(attributesOf(*node));
}

void MemoryVolume::lookupItem(const FileName& name, const ItemRef& directory, Reply<ItemAndName> reply) {
    std::lock_guard tree(treeMutex_);
    const Node* parent = nodeOf(directory);
    if (!parent) return reply.fail(EINVAL);
    if (parent->type != ItemType::directory) return reply.fail(ENOTDIR);
    const Node* node = childNamed(*parent, name.bytes());
    if (!node) return reply.fail(ENOENT);
    fsDebugLog("lookup " + node->path);
    // The reply is given with treeMutex_ still held. The mutex is not recursive, so a handler must
    // not call back into the tree on the same thread.
    reply(ItemAndName{liveItem(node->id), FileName::fromString(node->name)});
}

// Needs neither the tree nor its lock, because the identifier comes from the item; an item whose
// file is already removed can still be reclaimed.
void MemoryVolume::reclaimItem(const ItemRef& item, Reply<> reply) {
    auto* own = dynamic_cast<const MemoryItem*>(item.get());
    if (!own) return reply.fail(EINVAL);
    if (own->id == kRootDirectoryIdentifier) return reply();
    {
        std::lock_guard lock(mutex_);
        auto found = live_.find(own->id);
        // Catches a second reclaim, and an old object whose identifier has since been given a new
        // one. Such calls are counted for the tests, leave the current entry alone and still
        // succeed.
        if (found == live_.end() || found->second != item) {
            std::lock_guard recordLock(record_->mutex);
            ++record_->reclaimsOfUnknownItems;
        } else {
            live_.erase(found);
        }
    }
    reply();
}

// No node is ever a symbolic link: createItem takes only files and directories, and
// createSymbolicLink refuses.
void MemoryVolume::readSymbolicLink(const ItemRef&, Reply<FileName> reply) { reply.fail(EINVAL); }

void MemoryVolume::createItem(const FileName& name, ItemType type, const ItemRef& directory,
                              const SetAttributesRequest&, Reply<ItemAndName> reply) {
    if (!writable_) return reply.fail(EROFS);
    std::lock_guard tree(treeMutex_);
    Node* parent = nodeOf(directory);
    if (!parent) return reply.fail(EINVAL);
    if (type != ItemType::file && type != ItemType::directory) return reply.fail(ENOTSUP);
    if (childNamed(*parent, name.bytes())) return reply.fail(EEXIST);
    ItemIdentifier id = add(parent->id, name.bytes(), type);
    reply(ItemAndName{liveItem(id), name});
}

void MemoryVolume::createSymbolicLink(const FileName&, const ItemRef&, const SetAttributesRequest&, const FileName&,
                                      Reply<ItemAndName> reply) {
    reply.fail(writable_ ? ENOTSUP : EROFS);
}

void MemoryVolume::createLink(const ItemRef&, const FileName&, const ItemRef&, Reply<FileName> reply) {
    reply.fail(writable_ ? ENOTSUP : EROFS);
}

void MemoryVolume::removeItem(const ItemRef& item, const FileName&, const ItemRef&, Reply<> reply) {
    if (!writable_) return reply.fail(EROFS);
    std::lock_guard tree(treeMutex_);
    Node* node = nodeOf(item);
    if (!node) return reply.fail(EINVAL);
    if (node->id == kRootDirectoryIdentifier) return reply.fail(EPERM);
    if (!node->children.empty()) return reply.fail(ENOTEMPTY);
    // Unlink first, erase second: detach reads the node, and the pointer dangles after the erase.
    // An entry in live_ stays until the item is reclaimed.
    detach(*node);
    nodes_.erase(node->id);
    reply();
}

void MemoryVolume::renameItem(const ItemRef& item, const ItemRef&, const FileName&, const FileName& destinationName,
                              const ItemRef& destinationDirectory, const ItemRef& overItem, Reply<FileName> reply) {
    if (!writable_) return reply.fail(EROFS);
    std::lock_guard tree(treeMutex_);
    Node* node = nodeOf(item);
    Node* target = nodeOf(destinationDirectory);
    if (!node || !target) return reply.fail(EINVAL);
    // An item to be replaced must have no children and is removed first. Without one, a name
    // already taken in the destination is refused with EEXIST.
    if (Node* over = overItem ? nodeOf(overItem) : nullptr) {
        if (!over->children.empty()) return reply.fail(ENOTEMPTY);
        detach(*over);
        nodes_.erase(over->id);
    } else if (childNamed(*target, destinationName.bytes())) {
        return reply.fail(EEXIST);
    }
    // Must precede the new parent and name, as detach finds the old entries through the present
    // ones. The identifier does not change, so items already given out still lead to this node.
    detach(*node);
    node->parent = target->id;
    node->name = destinationName.bytes();
    node->path = (target->id == kRootDirectoryIdentifier ? "/" : target->path + "/") + node->name;
    target->children.push_back(node->id);
    target->childByName[node->name] = node->id;
    reply(destinationName);
}

void MemoryVolume::enumerateDirectory(const ItemRef& directory, DirectoryCookie cookie, DirectoryVerifier,
                                      const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                                      Reply<DirectoryVerifier> reply) {
    std::lock_guard tree(treeMutex_);
    const Node* parent = nodeOf(directory);
    if (!parent) return reply.fail(EINVAL);
    if (parent->type != ItemType::directory) return reply.fail(ENOTDIR);
    {
        std::lock_guard lock(record_->mutex);
        ++record_->enumerations;
    }
    const auto& children = parent->children;
    // A cookie is the index of the next child to list. One equal to the child count is valid and
    // lists nothing: with four entries in the root, 4 is the end and 5 is refused.
    if (cookie > children.size()) return reply.fail(FSError::invalidDirectoryCookie());
    for (size_t index = cookie; index < children.size(); ++index) {
        const Node& node = nodes_.at(children[index]);
        ItemAttributes a = attributesOf(node);
        // Each entry carries the cookie that resumes after it. If the packer takes indexes 0 and 1
        // and refuses 2, the last cookie packed is 2, and the next call starts with the refused
        // entry.
        if (!packer.packEntry(FileName::fromString(node.name), node.type, node.id, index + 1,
                              attributes ? &a : nullptr))
            break;
    }
    reply(DirectoryVerifier{1});
}

void MemoryVolume::read(const ItemRef& item, off_t offset, size_t length, MutableFileDataBuffer& buffer,
                        Reply<size_t> reply) {
    std::unique_lock tree(treeMutex_);
    const Node* node = nodeOf(item);
    if (!node) return reply.fail(EINVAL);
    if (node->type == ItemType::directory) return reply.fail(EISDIR);
    if (offset < 0 || length > buffer.length()) return reply.fail(EINVAL);
    uint64_t size = node->generated ? bigFileSize_ : node->contents.size();
    uint64_t start = static_cast<uint64_t>(offset);
    // The test against the end comes first because size - start is unsigned and would wrap. For
    // the 18 bytes of hello.txt, 100 bytes at offset 10 give 8, and at offset 18 they give 0.
    size_t count = start >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size - start));
    // Copied while the lock is held, since another call may rename or erase the node once it is
    // released, and the log lines below still need both values.
    const ItemIdentifier id = node->id;
    const std::string path = node->path;
    if (node->generated) {
        // Generated bytes need no tree: other calls go on meanwhile.
        tree.unlock();
        for (size_t i = 0; i < count; ++i) buffer.data()[i] = memoryVolumeByte(start + i);
        std::lock_guard lock(record_->mutex);
        // Records the length asked for, not the count delivered, so a read across the end shows
        // its full request.
        record_->bigFileReads.emplace_back(start, length);
    } else {
        // Skipped for a count of 0, where start may lie beyond the contents and must not be added
        // to their pointer.
        if (count) std::memcpy(buffer.data(), node->contents.data() + start, count);
        tree.unlock();
    }
    // The default log names the item, never its path.
    fsLog("read item " + std::to_string(id) + " @" + std::to_string(offset) + "+" + std::to_string(length));
    fsDebugLog("read " + path + " @" + std::to_string(offset) + "+" + std::to_string(length));
    reply(count);
}

void MemoryVolume::write(std::span<const uint8_t> contents, const ItemRef& item, off_t offset, Reply<size_t> reply) {
    if (!writable_) return reply.fail(EROFS);
    std::lock_guard tree(treeMutex_);
    Node* node = nodeOf(item);
    if (!node) return reply.fail(EINVAL);
    if (node->type == ItemType::directory) return reply.fail(EISDIR);
    if (node->generated || offset < 0) return reply.fail(EINVAL);
    size_t start = static_cast<size_t>(offset);
    // Only ever grows the file, and a gap is filled with zeros: 4 bytes written at offset 20 of an
    // 18-byte file make 24 bytes, with zeros at 18 and 19.
    if (node->contents.size() < start + contents.size()) node->contents.resize(start + contents.size());
    std::memcpy(node->contents.data() + start, contents.data(), contents.size());
    fsLog("write item " + std::to_string(node->id) + " @" + std::to_string(offset) + "+" +
          std::to_string(contents.size()));
    reply(contents.size());
}

void MemoryVolume::openItem(const ItemRef& item, OpenModes modes, Reply<> reply) {
    {
        std::lock_guard tree(treeMutex_);
        if (!nodeOf(item)) return reply.fail(EINVAL);
    }
    if ((modes & kOpenModeWrite) && !writable_) return reply.fail(EROFS);
    {
        std::lock_guard lock(record_->mutex);
        // Counted after the checks, so refused opens do not appear in the record.
        ++record_->opens;
    }
    reply();
}

// Does not look up the node, so a file removed while open can still be closed and counted.
void MemoryVolume::closeItem(const ItemRef&, OpenModes keptModes, Reply<> reply) {
    {
        std::lock_guard lock(record_->mutex);
        ++record_->closes;
        record_->keptModesAtClose.push_back(keptModes);
    }
    reply();
}

namespace {
// A size option within [0, limit]; the default when absent, none when malformed.
std::optional<uint64_t> sizeOption(const MountOptions& options, const char* key, uint64_t fallback, uint64_t limit) {
    auto found = options.values.find(key);
    if (found == options.values.end()) return fallback;
    const std::string& text = found->second;
    // At most nine digits keeps the value below 1,000,000,000, so stoull cannot throw. Signs and
    // spaces fail the digit test.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t value = std::stoull(text);
    if (value > limit) return std::nullopt;
    return value;
}

bool hasMagic(const std::string& path, int descriptor) {
    std::string expected = kMemoryVolumeMagic;
    std::string head(expected.size(), '\0');
    // An open descriptor takes precedence over the path. pread leaves the descriptor's file offset
    // where it was, and a failed or short read counts as no magic.
    if (descriptor >= 0) {
        ssize_t got = pread(descriptor, head.data(), head.size(), 0);
        return got == static_cast<ssize_t>(head.size()) && head == expected;
    }
    std::ifstream file(path, std::ios::binary);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    return file.gcount() == static_cast<std::streamsize>(head.size()) && head == expected;
}

// Whether the resource is a file or a block device that begins with the
// magic; ENODEV for other resources.
Result<bool> resourceHasMagic(const ResourceRef& resource) {
    if (auto* path = dynamic_cast<PathURLResource*>(resource.get())) return hasMagic(path->path(), path->descriptor());
    auto* block = dynamic_cast<BlockResource*>(resource.get());
    if (!block) return FSError::posix(ENODEV);
    const std::string expected = kMemoryVolumeMagic;
    std::string head(expected.size(), '\0');
    // A failed device read answers false, not an error, so probing reports the device as not
    // recognised.
    return block->metadataRead(head.data(), 0, head.size()).ok() && head == expected;
}
}  // namespace

void MemoryFileSystem::probeResource(const ResourceRef& resource, Reply<ProbeResult> reply) {
    record_->addResourceType(resource->typeName());
    const Result<bool> recognised = resourceHasMagic(resource);
    if (!recognised.ok()) return reply.fail(recognised.error());
    // An unknown resource is a successful answer when probing; loadResource turns the same result
    // into EINVAL.
    if (!recognised.value()) return reply(ProbeResult::notRecognized());
    reply(ProbeResult::usable("Test Volume", ContainerIdentifier{}));
}

void MemoryFileSystem::loadResource(const ResourceRef& resource, const TaskOptions& options, Reply<VolumeRef> reply) {
    // Options are redacted before they reach the log; keep that step if this line changes.
    fsLog("loadResource options: " + formattedOptionList(redactedMountOptions(options)));
    record_->addResourceType(resource->typeName());
    const Result<bool> recognised = resourceHasMagic(resource);
    if (!recognised.ok()) return reply.fail(recognised.error());
    if (!recognised.value()) return reply.fail(EINVAL);
    MountOptions parsed = parseMountOptions(options);
    auto fail = parsed.values.find("testfail");
    // "testmany=10000" passes, while "testmany=10001" gives none and fails the load below. The
    // second default is shifted to MiB, 5, to match the option's unit.
    auto many = sizeOption(parsed, "testmany", kManyEntries, 10000);
    auto bigMiB = sizeOption(parsed, "testbigmib", kBigFileSize >> 20, 4096);
    if (!many || !bigMiB) return reply.fail(EINVAL);
    // Recorded once the resource and options have passed, so a refused load leaves a resource type
    // but no "load" event.
    record_->add("load");
    auto volume = std::make_shared<MemoryVolume>(
        record_, fail == parsed.values.end() ? "" : fail->second, parsed.words.count("testwritable") > 0,
        MemoryVolumeShape{static_cast<int>(*many), *bigMiB << 20, parsed.words.count("testnoopens") > 0});
    {
        // Stored under the lock because volume() may be called from another thread, and before the
        // reply, so whoever sees the load finish finds the volume there.
        std::lock_guard lock(mutex_);
        volume_ = volume;
    }
    setContainerStatus(ContainerStatus::ready);
    reply(volume);
}

// volume_ is kept, so tests can still inspect the volume afterwards. The mounted test fixture
// looks for "unload" as the last event, so nothing should be recorded after it.
void MemoryFileSystem::unloadResource(const ResourceRef&, const TaskOptions&, Reply<> reply) {
    record_->add("unload");
    reply();
}

// Finishes within the call: the task is completed without an error before the caller receives the
// progress, which already stands at 1 of 1.
Result<std::shared_ptr<Progress>> MemoryFileSystem::startCheck(const TaskRef& task, const TaskOptions&) {
    auto progress = std::make_shared<Progress>(1);
    task->logMessage("Test volume header OK");
    progress->setCompletedUnitCount(1);
    task->didComplete(std::nullopt);
    return progress;
}

Result<std::shared_ptr<Progress>> MemoryFileSystem::startFormat(const TaskRef& task, const TaskOptions&) {
    task->logMessage("Tessarine containers are created by the Tessarine Mount app, not formatted in place.");
    // The refusal travels in the returned error; the task gets only the message and is not
    // completed here.
    return FSError::posix(ENOTSUP);
}

}  // namespace tessarine::fskit::testing
