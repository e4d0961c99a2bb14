/*
 * Turns the volume's reply-based calls into plain blocking ones for the tests. The fixture builds
 * a volume over a fake session and a fake registry, activates it unless told not to, and gives
 * each operation a short method that waits for the reply and returns its result. The fixture also
 * collects the volume's log lines, and a packer records the entries of directory listings. Tests
 * reach through to the session to prepare files or provoke failures.
 */
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/reply.h"
#include "tests/fsextension/fake_registry.h"
#include "tests/fsextension/fake_session.h"

namespace fsextension_test {

using namespace tessarine::fskit;
using tessarine::fsextension::TessarineItem;
using tessarine::fsextension::TessarineVolume;

// Answers the result of an operation; waits when the reply comes from another thread.
template <class T, class Call>
Result<T> answer(Call&& call) {
    // A std::promise cannot be copied, so the callback holds it through a shared pointer and can
    // be copied itself. This also keeps the promise alive until set_value has returned, even if
    // the waiting thread has gone on by then.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    call(Reply<T>([promise](Result<T> r) { promise->set_value(std::move(r)); }));
    // Returns at once if the reply came during the call. An operation has to reply exactly once:
    // without a reply this waits for good, and a second set_value would throw.
    return future.get();
}

// The same wait for operations whose reply carries no value, just success or an error.
inline Result<void> answerVoid(const std::function<void(Reply<>)>& call) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    call(Reply<>([promise](Result<void> r) { promise->set_value(std::move(r)); }));
    return future.get();
}

struct PackedEntry {
    std::string name;
    ItemType type;
    ItemIdentifier id;
    DirectoryCookie nextCookie;
    // Empty when the volume packed the entry without attributes.
    std::optional<ItemAttributes> attributes;
};

// Takes at most `capacity` entries per call and records them.
class RecordingPacker final : public DirectoryEntryPacker {
public:
    explicit RecordingPacker(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
    bool packEntry(const FileName& name, ItemType type, ItemIdentifier id, DirectoryCookie next,
                   const ItemAttributes* attributes) override {
        // A refused entry is not recorded. With a capacity of 2 the third call answers false and
        // entries still holds two, so a test can go on from the last nextCookie.
        if (taken_ >= capacity_) return false;
        ++taken_;
        entries.push_back({name.bytes(), type, id, next, attributes ? std::optional(*attributes) : std::nullopt});
        return true;
    }
    // Resets the allowance but keeps the entries, so a listing fetched in several calls adds up in
    // one list.
    void nextCall() { taken_ = 0; }
    std::vector<PackedEntry> entries;

private:
    size_t capacity_;
    size_t taken_ = 0;
};

// A volume over a fake session, activated.
struct VolumeFixture {
    explicit VolumeFixture(
        std::shared_ptr<FakeSession> s = std::make_shared<FakeSession>(),
        tessarine::fsextension::VolumeSource source = tessarine::fsextension::PathSource{"/nonexistent"},
        bool activateNow = true)
        : session(std::move(s)) {
        // The parameter was moved from, so the copy comes from the member. Every engine open gets
        // this same session, which lets a test inspect what the volume works on.
        auto shared = session;
        // Stored under the same default identifier the volume is made with below, and before
        // activation, so that the volume can find it there.
        registry->registrations[VolumeIdentifier{}.text()] = {"Test", "pw", std::nullopt, std::nullopt};
        volume = std::make_shared<TessarineVolume>(
            source, "Test", VolumeIdentifier{}, false, std::nullopt, registry,
            [shared](const tessarine::fsextension::EngineOpenRequest&) { return shared; });
        // Set before activation so that its lines are caught too. The observer holds a pointer to
        // this fixture, which therefore has to stay where it was built; the mutex is there for
        // lines from other threads.
        volume->setLogObserver([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            lines.push_back(line);
        });
        if (activateNow) {
            EXPECT_TRUE(activate().ok());
        }
    }
    Result<ItemRef> activate() {
        return answer<ItemRef>([&](Reply<ItemRef> r) { volume->activate({}, r); });
    }
    ItemRef root() const { return volume->rootItem(); }
    Result<ItemAndName> lookup(const std::string& name, ItemRef dir = nullptr) {
        // A null folder stands for the root, here and in create and remove.
        if (!dir) dir = root();
        return answer<ItemAndName>(
            [&](Reply<ItemAndName> r) { volume->lookupItem(FileName::fromString(name), dir, r); });
    }
    std::shared_ptr<TessarineItem> item(const std::string& name, ItemRef dir = nullptr) {
        auto r = lookup(name, dir);
        EXPECT_TRUE(r.ok()) << name;
        // A failed lookup marks the test as failed but does not stop it, and the caller then gets
        // null.
        return r.ok() ? std::dynamic_pointer_cast<TessarineItem>(r.value().item) : nullptr;
    }
    Result<ItemAndName> create(const std::string& name, ItemType type, ItemRef dir = nullptr) {
        if (!dir) dir = root();
        return answer<ItemAndName>(
            [&](Reply<ItemAndName> r) { volume->createItem(FileName::fromString(name), type, dir, {}, r); });
    }
    Result<void> remove(ItemRef item, ItemRef dir = nullptr) {
        if (!dir) dir = root();
        // The name is passed empty, so the volume has to go by the item and its folder.
        return answerVoid([&](Reply<> r) { volume->removeItem(item, FileName(), dir, r); });
    }
    Result<FileName> rename(ItemRef item, ItemRef from, const std::string& to, ItemRef toDir, ItemRef over = nullptr) {
        // The old name is taken from the item itself, so the caller passes just the new one. The
        // item has to be a TessarineItem, as the cast is not checked.
        auto name = std::dynamic_pointer_cast<TessarineItem>(item)->name;
        return answer<FileName>([&](Reply<FileName> r) {
            volume->renameItem(item, from, FileName::fromString(name), FileName::fromString(to), toDir, over, r);
        });
    }
    Result<DirectoryVerifier> enumerate(ItemRef dir, DirectoryCookie cookie, DirectoryVerifier verifier,
                                        RecordingPacker& packer, const GetAttributesRequest* attributes = nullptr) {
        // Each enumeration starts with the packer's full capacity again.
        packer.nextCall();
        return answer<DirectoryVerifier>([&](Reply<DirectoryVerifier> r) {
            volume->enumerateDirectory(dir, cookie, verifier, attributes, packer, r);
        });
    }
    Result<ItemAttributes> attributes(ItemRef item) {
        return answer<ItemAttributes>([&](Reply<ItemAttributes> r) { volume->getAttributes({}, item, r); });
    }
    Result<ItemAttributes> setAttributes(ItemRef item, const SetAttributesRequest& request) {
        return answer<ItemAttributes>([&](Reply<ItemAttributes> r) { volume->setAttributes(request, item, r); });
    }
    Result<void> open(ItemRef item, OpenModes modes) {
        return answerVoid([&](Reply<> r) { volume->openItem(item, modes, r); });
    }
    Result<void> close(ItemRef item) {
        return answerVoid([&](Reply<> r) { volume->closeItem(item, 0, r); });
    }
    Result<void> reclaim(ItemRef item) {
        return answerVoid([&](Reply<> r) { volume->reclaimItem(item, r); });
    }
    Result<size_t> read(ItemRef item, off_t offset, size_t length, std::string* out = nullptr) {
        // The buffer is local, which works because answer() does not return before the reply has
        // come.
        MutableFileDataBuffer buffer(length);
        auto result = answer<size_t>([&](Reply<size_t> r) { volume->read(item, offset, length, buffer, r); });
        // Cut to the bytes actually read; on an error the caller's string stays as it was.
        if (out && result.ok()) out->assign(reinterpret_cast<char*>(buffer.data()), result.value());
        return result;
    }
    Result<size_t> write(ItemRef item, off_t offset, const std::string& bytes) {
        // A view of the caller's string, not a copy; it stays valid because the call below waits.
        std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return answer<size_t>([&](Reply<size_t> r) { volume->write(span, item, offset, r); });
    }
    Result<void> unmount() {
        return answerVoid([&](Reply<> r) { volume->unmount(r); });
    }
    Result<void> deactivate() {
        return answerVoid([&](Reply<> r) { volume->deactivate({}, r); });
    }
    Result<void> synchronize() {
        return answerVoid([&](Reply<> r) { volume->synchronize(0, r); });
    }
    bool logged(const std::string& text) {
        // Matches any part of any line gathered since the fixture was built, so an earlier step's
        // line counts as well.
        std::lock_guard lock(logMutex);
        for (auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<FakeSession> session;
    std::shared_ptr<FakeRegistryPort> registry = std::make_shared<FakeRegistryPort>();
    std::shared_ptr<TessarineVolume> volume;
    std::mutex logMutex;
    std::vector<std::string> lines;
};

inline bool isPOSIX(const FSError& e, int code) { return e.isPOSIX(code); }

}  // namespace fsextension_test
