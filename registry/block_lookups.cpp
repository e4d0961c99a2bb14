#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "registry/hand_over_services.h"
#include "registry/hand_over_store.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"

namespace tessarine {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

// The disk sequence number of the device node, when the node is the device
// sysfs names; else none.
std::optional<uint64_t> sequenceOfNode(const BlockDeviceEntry& entry) {
    const std::string node = "/dev/" + entry.name;
    const int fd = ::open(node.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return entry.diskSequence;
    struct stat status {};
    std::optional<uint64_t> sequence;
    if (::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) && uint64_t(status.st_rdev) == entry.device)
        sequence = diskSequenceOfDescriptor(fd);
    ::close(fd);
    return sequence ? sequence : entry.diskSequence;
}

}  // namespace

SectorProbeBlockIdentity SectorProbeBlockIdentity::forDevice(std::string_view bsdName) {
    handover::refuseMainThread();
    if (!SectorProbeRegistry::isValidBSDName(bsdName)) fail(EINVAL);
    const Uuid boot = SectorProbeRegistry::currentBootSessionUUID();
    const auto entry = SectorProbeRegistry::bsdNameMatching(bsdName);
    if (!entry) fail(ENOENT);
    if (!entry->wholeDisk || entry->name != bsdName) fail(ESTALE);
    const auto sequence = sequenceOfNode(*entry);
    if (!sequence || *sequence == 0) fail(ESTALE);
    return {std::string(bsdName), *sequence, boot};
}

std::string SectorProbeBlockIdentity::blockKey() const {
    return "block:" + bootSessionUUID.text() + ":" + std::to_string(registryEntryID);
}

namespace SectorProbeRegistry {

std::optional<SectorProbeBlockBinding> loadBlockBinding(const SectorProbeBlockIdentity& identity,
                                                        bool requireUnexpired) {
    handover::refuseMainThread();
    if (!isValidBSDName(identity.bsdName) || identity.registryEntryID == 0) fail(ESTALE);
    const auto data = handover::readItem(handover::kBlockService, identity.blockKey());
    if (!data) return std::nullopt;
    auto binding = SectorProbeBlockBinding::decode(handover::textOf(*data));
    binding.validate(requireUnexpired);
    if (!(binding.identity == identity)) fail(ESTALE);
    const auto current = loadRegistration(binding.registration.sourceKey(), requireUnexpired);
    if (!current || !(*current == binding.registration)) fail(ESTALE);
    return binding;
}

void verifyBlockBinding(const SectorProbeBlockBinding& binding, std::span<const uint8_t> head) {
    binding.validate(true);
    const auto& registration = binding.registration;
    const uint64_t expected = std::min<uint64_t>(registration.sourceLength, kStorageHeadBytes);
    if (head.empty() ? registration.sourceLength != 0 : head.size() != expected) fail(ESTALE);
    const auto digest = sha256Digest(head);
    if (!std::equal(digest.begin(), digest.end(), registration.headerDigest.begin(), registration.headerDigest.end()) ||
        !(storageIdentifier(head) == registration.identifier))
        fail(ESTALE);
}

}  // namespace SectorProbeRegistry
}  // namespace tessarine
