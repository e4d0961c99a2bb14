// The namespace volume's own rules over a scripted client, called as the
// layer calls it: identifiers, item objects, enumeration cookies and
// verifiers, reads, errors.

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "fsextension/cloud/cloud_namespace_volume.h"
#include "tests/fsextension/cloud/unavailable_cloud_client.h"
#include "tests/support/cloud/recording_cloud_clock.h"

namespace tessarine {
namespace {

using fsextension::CloudNamespaceItem;
using fsextension::CloudNamespaceVolume;
using namespace fskit;

// The folder ID is derived from the item ID, so an item made with id "a" has its children scripted
// under `folders["folder:a"]`. Files get such an ID too; nothing is listed under it. `id` is
// copied, not moved, because the same braced list reads it twice.
CloudProviderItem volumeTestItem(std::string id, std::string name, bool isFolder, uint64_t size = 0,
                                 std::optional<std::string> revision = "1") {
    return {id,           std::move(name), "folder:" + id, isFolder, size, std::move(revision),
            std::nullopt, std::nullopt,    std::nullopt};
}

// Folders' listings as the test sets them, and the reads asked for.
class ScriptedListingClient final : public testing::UnavailableCloudClient {
public:
    // Each call is recorded in `asked` before anything else, so a test can count how often the
    // volume really went to the provider. The page token is ignored and the answer carries no next
    // token, so each listing is a single page. A folder the test never set lists as empty, because
    // `operator[]` inserts it.
    CloudProviderItemPage cloudItems(const std::string& folderID, const std::optional<std::string>&,
                                     std::stop_token) override {
        std::lock_guard lock(mutex);
        asked.push_back(folderID);
        if (auto failing = failures.find(folderID); failing != failures.end()) std::rethrow_exception(failing->second);
        return {folders[folderID], std::nullopt};
    }
    // The answer is exactly as long as the request, whatever the item's size is. A volume that
    // failed to cut a range at the end of a file would therefore show it in `reads` and in its
    // byte count.
    CloudBytes cloudRead(const std::string&, const std::string&, uint64_t, uint64_t offset, uint64_t length,
                         std::stop_token) override {
        std::lock_guard lock(mutex);
        reads.emplace_back(offset, length);
        return CloudBytes(length, 'r');
    }
    std::mutex mutex;
    std::map<std::string, std::vector<CloudProviderItem>> folders;
    std::map<std::string, std::exception_ptr> failures;
    std::vector<std::string> asked;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
};

// Turns a call that answers through a `Reply` into a plain return value by blocking on a future.
// The lambda refers to the local promise, so the wait also keeps that promise alive until the
// answer comes. The callee has to reply exactly once: with no reply the test hangs, and a second
// `set_value` would throw.
template <class T, class Call>
Result<T> volumeAnswer(Call&& call) {
    std::promise<Result<T>> promise;
    call(Reply<T>([&](Result<T> result) { promise.set_value(std::move(result)); }));
    return promise.get_future().get();
}

// Stands in for the kernel's directory buffer. Once `room` entries are held it returns false and
// does not record the refused entry, so the caller has to resume from the `next` cookie of the
// last entry kept.
class CollectingPacker final : public DirectoryEntryPacker {
public:
    bool packEntry(const FileName& name, ItemType, ItemIdentifier itemID, DirectoryCookie nextCookie,
                   const ItemAttributes*) override {
        if (entries.size() == room) return false;
        entries.push_back({name.bytes(), itemID, nextCookie});
        return true;
    }
    struct Entry {
        std::string name;
        ItemIdentifier id;
        DirectoryCookie next;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    size_t room = 1000;
    std::vector<Entry> entries;
};

struct VolumeRig {
    // The clock is set before the volume exists, and the root item comes from `activate`, which
    // has to be answered before any lookup can name a directory. Passing an empty encoder builds a
    // volume that has no item identifiers to offer.
    explicit VolumeRig(
        fsextension::CloudItemIdentifierEncoder encoder = CloudFileProviderIdentityCodec::encodeItemIdentifier) {
        clock.current = 100;
        volume = std::make_shared<CloudNamespaceVolume>(
            CloudNamespaceDescriptor{1, Uuid{}, CloudProviderKind::box, "acct", "Drive"},
            std::make_shared<CloudNamespaceService>(client, clock), 1234.75, std::move(encoder));
        root = volumeAnswer<ItemRef>([&](auto reply) { volume->activate({}, reply); }).value();
    }
    Result<ItemAndName> lookup(const ItemRef& directory, const std::string& name) {
        return volumeAnswer<ItemAndName>(
            [&](auto reply) { volume->lookupItem(FileName::fromString(name), directory, reply); });
    }
    // Returns the served object itself, so tests can compare pointers to tell a reused item from a
    // new one with the same number. It calls `value()` on the lookup at once and is meant for
    // names that exist; tests of failures use `lookup`.
    std::shared_ptr<CloudNamespaceItem> item(const ItemRef& directory, const std::string& name) {
        return std::dynamic_pointer_cast<CloudNamespaceItem>(lookup(directory, name).value().item);
    }
    Result<std::string> identifier(const ItemRef& item,
                                   const std::string& name = CloudNamespaceVolume::kItemIdentifierAttribute) {
        return volumeAnswer<std::string>(
            [&](auto reply) { volume->getXattr(FileName::fromString(name), item, reply); });
    }
    Result<std::vector<FileName>> attributeNames(const ItemRef& item) {
        return volumeAnswer<std::vector<FileName>>([&](auto reply) { volume->listXattrs(item, reply); });
    }
    // A first call passes cookie 0 and verifier 0. A later call passes the last packed entry's
    // cookie together with the verifier the earlier call returned; the two belong together.
    Result<DirectoryVerifier> enumerate(const ItemRef& directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                                        CollectingPacker& packer) {
        return volumeAnswer<DirectoryVerifier>(
            [&](auto reply) { volume->enumerateDirectory(directory, cookie, verifier, nullptr, packer, reply); });
    }

    // Members are destroyed in reverse order, so the root item and the volume go before the clock
    // and the client they were built over. Tests change `clock.current` after construction and the
    // volume sees it, so the clock has to outlive the volume.
    std::shared_ptr<ScriptedListingClient> client = std::make_shared<ScriptedListingClient>();
    testing::RecordingCloudClock clock;
    std::shared_ptr<CloudNamespaceVolume> volume;
    ItemRef root;
};

TEST(CloudNamespaceVolume, IdentifiersItemsAndLookups) {
    VolumeRig rig;
    rig.client->folders["/"] = {volumeTestItem("a", "Alpha", true), volumeTestItem("b", "beta.txt", false, 5),
                                volumeTestItem("c", "Readme", false, 1), volumeTestItem("d", "README", false, 2)};
    // The same provider ID "b" appears here and in the root, which is how one file comes to be
    // listed under two parents.
    rig.client->folders["folder:a"] = {volumeTestItem("b", "beta.txt", false, 5)};
    const auto alpha = rig.item(rig.root, "Alpha");
    EXPECT_EQ(alpha->id, 16u);
    EXPECT_EQ(alpha->cloudID, "folder:a");
    const auto beta = rig.item(rig.root, "beta.txt");
    EXPECT_EQ(beta->id, 17u);
    // `EXPECT_EQ` on shared pointers compares addresses, so this asks for the same object and not
    // merely for equal fields.
    EXPECT_EQ(rig.item(rig.root, "beta.txt"), beta) << "the same item object while nothing changed";
    // Exact spellings first; otherwise the first case-insensitive match, in the provider's spelling.
    EXPECT_EQ(rig.item(rig.root, "Readme")->size, 1u);
    EXPECT_EQ(rig.item(rig.root, "README")->size, 2u);
    const auto folded = rig.lookup(rig.root, "readme");
    ASSERT_TRUE(folded.ok());
    EXPECT_EQ(folded.value().name.bytes(), "Readme");
    EXPECT_TRUE(rig.lookup(rig.root, "missing").error().isPOSIX(ENOENT));
    // Listed in a second folder: one identifier, the item of the folder listed last.
    const auto nested = rig.item(alpha, "beta.txt");
    EXPECT_EQ(nested->id, 17u);
    EXPECT_EQ(nested->parentID, 16u);
    // The number stays 17 but the object differs, because the parent is part of an item: `beta`
    // was served under the root, `nested` under folder 16.
    EXPECT_NE(nested, beta);
    // Seven lookups in the root and one in Alpha cost one listing each folder. The clock has stood
    // at 100 throughout, so the listings already fetched are still current.
    EXPECT_EQ(rig.client->asked, (std::vector<std::string>{"/", "folder:a"}));
    // Reclaimed items come back as new objects under the same identifier.
    volumeAnswer<void>([&](auto reply) { rig.volume->reclaimItem(nested, reply); });
    EXPECT_EQ(rig.item(alpha, "beta.txt")->id, 17u);
    // A file where a directory is needed.
    EXPECT_TRUE(rig.lookup(beta, "x").error().isPOSIX(EINVAL));
    const auto root = volumeAnswer<ItemAttributes>([&](auto reply) { rig.volume->getAttributes({}, rig.root, reply); });
    // Octal 040555 is the directory type with read and search for everyone and no write bit,
    // matching a volume that refuses writes.
    EXPECT_EQ(root.value().mode, 040555u);
    EXPECT_EQ(root.value().size, 0u);
    EXPECT_EQ(root.value().parentID, kRootDirectoryIdentifier);
    // The rig passes 1234.75 seconds counted from the start of 2001, and 978307200 is the number
    // of seconds from 1970 to that date. The fraction is dropped, not rounded: 1234 whole seconds
    // and 0 nanoseconds.
    EXPECT_EQ(root.value().modifyTime.tv_sec, time_t(1234 + 978307200));
    EXPECT_EQ(root.value().modifyTime.tv_nsec, 0);
}

TEST(CloudNamespaceVolume, EnumerationCookiesAndVerifiers) {
    VolumeRig rig;
    rig.client->folders["/"] = {volumeTestItem("x", "x", false), volumeTestItem("y", "y", false),
                                volumeTestItem("bad", "..", false), volumeTestItem("z", "a/b", false)};
    CollectingPacker first;
    // With room for one entry, "x" is packed and the next one refused, which forces the
    // enumeration to be continued in a second call.
    first.room = 1;
    const auto verifier = rig.enumerate(rig.root, 0, 0, first);
    ASSERT_TRUE(verifier.ok());
    ASSERT_EQ(first.entries.size(), 1u);
    CollectingPacker rest;
    ASSERT_TRUE(rig.enumerate(rig.root, first.entries[0].next, verifier.value(), rest).ok());
    std::vector<std::string> names;
    for (const auto& entry : first.entries) names.push_back(entry.name);
    for (const auto& entry : rest.entries) names.push_back(entry.name);
    // Names no path component can hold are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
    CollectingPacker atEnd;
    // Cookies count positions in the provider's listing, including names that are left out. Four
    // items are listed though only two can be packed, so 4 is the valid end and gives an empty
    // success, while 5 lies past it and is refused.
    EXPECT_TRUE(rig.enumerate(rig.root, 4, verifier.value(), atEnd).ok());
    EXPECT_TRUE(atEnd.entries.empty());
    CollectingPacker past;
    EXPECT_EQ(rig.enumerate(rig.root, 5, verifier.value(), past).error(), FSError::invalidDirectoryCookie());
    // Ten seconds are enough for the listing to expire. Cookie 1 was in range a moment ago, so the
    // refusal below comes from the old verifier, even though the scripted names are unchanged.
    // Starting again at cookie 0 with verifier 0 works.
    rig.clock.current += 10;
    CollectingPacker stale;
    EXPECT_EQ(rig.enumerate(rig.root, 1, verifier.value(), stale).error(), FSError::invalidDirectoryCookie());
    CollectingPacker fresh;
    EXPECT_TRUE(rig.enumerate(rig.root, 0, 0, fresh).ok());
}

TEST(CloudNamespaceVolume, ReadsAskOnlyForBytesBeforeTheEnd) {
    VolumeRig rig;
    // Both files have 50 bytes, but "n" has an empty revision. Without a revision a read cannot be
    // tied to particular contents, so it ends in ESTALE further down.
    rig.client->folders["/"] = {volumeTestItem("f", "f", false, 50), volumeTestItem("n", "n", false, 50, "")};
    const auto file = rig.item(rig.root, "f");
    MutableFileDataBuffer buffer(100);
    const auto readAt = [&](const ItemRef& item, off_t offset, size_t length) {
        return volumeAnswer<size_t>([&](auto reply) { rig.volume->read(item, offset, length, buffer, reply); });
    };
    // Of the 100 bytes asked for at offset 40 only 50 - 40 = 10 exist, so the client is asked for
    // {40, 10}. The reads at the end and of length 0 succeed with 0 bytes.
    EXPECT_EQ(readAt(file, 40, 100).value(), 10u);
    EXPECT_EQ(readAt(file, 50, 100).value(), 0u);
    EXPECT_EQ(readAt(file, 0, 0).value(), 0u);
    // A single entry proves that the two empty reads never reached the client. The check has to
    // come before the refusals below only in the sense that it covers the reads made so far.
    EXPECT_EQ(rig.client->reads, (std::vector<std::pair<uint64_t, uint64_t>>{{40, 10}}));
    EXPECT_TRUE(readAt(file, -1, 1).error().isPOSIX(EINVAL));
    EXPECT_TRUE(readAt(rig.root, 0, 1).error().isPOSIX(EINVAL));
    EXPECT_TRUE(readAt(rig.item(rig.root, "n"), 0, 1).error().isPOSIX(ESTALE));
    const auto write = volumeAnswer<size_t>([&](auto reply) { rig.volume->write({}, file, 0, reply); });
    EXPECT_TRUE(write.error().isPOSIX(EROFS));
}

TEST(CloudNamespaceVolume, ItemIdentifierNamesTheServedItemUnderItsLiveParents) {
    VolumeRig rig;
    rig.client->folders["/"] = {volumeTestItem("a", "Alpha", true)};
    rig.client->folders["folder:a"] = {volumeTestItem("f", "f.txt", false, 5, "1")};
    const auto alpha = rig.item(rig.root, "Alpha");
    const auto held = rig.item(alpha, "f.txt");
    // The server renames the folder and replaces the file; the kernel still
    // holds the file's old item, whose bytes are those of revision 1.
    rig.clock.current += 10;
    rig.client->folders["/"] = {volumeTestItem("a", "Renamed", true)};
    rig.client->folders["folder:a"] = {volumeTestItem("f", "f.txt", false, 9, "2")};
    const auto renamed = rig.item(rig.root, "Renamed");
    // This lookup has two uses: it shows that a changed revision yields a new object, and it makes
    // the volume take in the replaced listing while `held` is still in use.
    ASSERT_NE(rig.item(renamed, "f.txt"), held);
    const auto value = rig.identifier(held);
    ASSERT_TRUE(value.ok());
    const auto identity = CloudFileProviderIdentityCodec::decodeItemIdentifier(value.value());
    ASSERT_TRUE(identity);
    // Revision and size come from the held object (1 and 5), not from the current listing (2 and
    // 9), so the identifier describes the bytes that object serves. The parent part is built the
    // other way, from the folder's present name.
    EXPECT_EQ(identity->revision, "1");
    EXPECT_EQ(identity->size, 5u);
    const auto parent = CloudFileProviderIdentityCodec::decodeItemIdentifier(identity->parentIdentifier);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->name, "Renamed");
    EXPECT_EQ(rig.identifier(held).value(), value.value()) << "the same text each time";
}

TEST(CloudNamespaceVolume, ItemIdentifierRefusals) {
    // A hostile server lists a folder inside its own child: the chain of
    // parents loops, and the walk up must end.
    VolumeRig rig;
    rig.client->folders["/"] = {volumeTestItem("a", "A", true)};
    rig.client->folders["folder:a"] = {volumeTestItem("b", "B", true)};
    rig.client->folders["folder:b"] = {volumeTestItem("a", "A", true)};
    const auto a = rig.item(rig.root, "A");
    const auto b = rig.item(a, "B");
    // After this lookup the folder with ID "a" has "b" as its parent, and "b" has "a". Neither
    // chain reaches the root any more.
    const auto looped = rig.item(b, "A");
    VolumeRig bare(fsextension::CloudItemIdentifierEncoder{});
    // The calls run while this table is being initialised, so the loop below only compares stored
    // results. Attribute names are matched exactly, which is why a capital T alone gives ENODATA.
    const struct {
        const char* what;
        Result<std::string> got;
        int expected;
    } rows[] = {
        {"a folder that is its own ancestor", rig.identifier(looped), EIO},
        {"another name", rig.identifier(rig.root, "user.other"), ENODATA},
        {"a name differing in case", rig.identifier(rig.root, "user.Tessarine.item-identifier"), ENODATA},
        {"no encoder", bare.identifier(bare.root), ENODATA},
    };
    for (const auto& row : rows) {
        ASSERT_FALSE(row.got.ok()) << row.what;
        EXPECT_TRUE(row.got.error().isPOSIX(row.expected)) << row.what << ": " << row.got.error().summary();
    }
    EXPECT_TRUE(bare.attributeNames(bare.root).value().empty());
    // Listing the attribute names does not walk the parents, so the looped folder still shows the
    // attribute although reading it gives EIO.
    EXPECT_EQ(rig.attributeNames(looped).value(),
              std::vector<FileName>{FileName::fromString(CloudNamespaceVolume::kItemIdentifierAttribute)});
}

TEST(CloudNamespaceVolume, ErrorsToTheKernel) {
    // Exceptions are held as `exception_ptr` so that each keeps its concrete type until the
    // mapping looks at it. An `FSError` passes through unchanged and a POSIX platform error keeps
    // its code, while an exception of an unrelated type, such as `std::runtime_error`, becomes
    // EIO.
    const std::pair<std::exception_ptr, FSError> rows[] = {
        {std::make_exception_ptr(CloudAccessError::closed()), FSError::posix(ECANCELED)},
        {std::make_exception_ptr(CloudAccessError::remoteObjectChanged()), FSError::posix(ESTALE)},
        {std::make_exception_ptr(CloudAccessError::notAuthenticated()), FSError::posix(EACCES)},
        {std::make_exception_ptr(CloudAccessError::invalidTokenResponse()), FSError::posix(EIO)},
        {std::make_exception_ptr(CloudAccessError::httpStatus(500)), FSError::posix(EIO)},
        {std::make_exception_ptr(CloudAccessError::invalidHTTPResponse()), FSError::posix(EIO)},
        {std::make_exception_ptr(PlatformError::posix(ENOENT)), FSError::posix(ENOENT)},
        {std::make_exception_ptr(FSError::invalidDirectoryCookie()), FSError::invalidDirectoryCookie()},
        {std::make_exception_ptr(std::runtime_error("x")), FSError::posix(EIO)},
    };
    for (const auto& [error, expected] : rows) {
        const FSError got = CloudNamespaceVolume::fileSystemError(error);
        // Domain and code are compared separately, because the same number in another domain would
        // be a different error to the kernel.
        EXPECT_EQ(got.domain, expected.domain);
        EXPECT_EQ(got.code, expected.code);
    }
}

}  // namespace
}  // namespace tessarine
