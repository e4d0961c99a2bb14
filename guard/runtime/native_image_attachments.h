#pragma once

// A user's own native container (ext2/3/4, xfs, btrfs), opened without root.
// The user's own file-system host serves the decrypted image as "disk.raw"
// of a service volume "Tessarine RAW <UUID>" in one of the user's mount
// roots, and the user hands the service a descriptor of that file.
// The service checks that the descriptor is that file, that the user may
// read the storage the service volume serves and that polkit lets the
// user's process attach it, then attaches it read-only to a loop device and
// mounts its volume read-only, nosuid and nodev, in a new folder beside the
// service volume (named as the file route names its mounts). It never opens
// a path of the user's for that: the folder is made and mounted on through
// descriptors of folders opened without following links.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/values/uuid.h"

namespace tessarine {

inline constexpr size_t kNativeAttachmentsPerUser = 4;
inline constexpr size_t kNativeAttachmentsInAll = 32;
inline constexpr const char* kAttachNativeImageAction = "com.ombrix.tessarinemount.attach-native-image";

struct NativeImageAttachment {
    Uuid id;
    uint32_t uid = 0;
    std::string device;
    std::string mountPoint;
    std::string fileSystem;
    std::string storage;
};

// The checks that ask others; all three must be given.
struct NativeImageAttachRules {
    // Whether the user behind process `pid` may read `storage`, checked as
    // that user within a deadline.
    std::function<bool(int32_t pid, uint32_t uid, const std::string& storage)> mayRead;
    // Whether polkit lets process `pid` of `uid` attach a disk image (it may
    // ask the person, within a deadline).
    std::function<bool(int32_t pid, uint32_t uid)> authorized;
    // The user's mount roots; none when they cannot be known.
    std::function<std::optional<std::vector<std::string>>(uint32_t uid)> mountRoots;
    std::function<void(const std::string&)> log = [](const std::string&) {};
};

// The service volume and storage of a descriptor of "disk.raw": the file
// directly in a fuse.tessarine mount made for `uid` (its user_id), named
// "Tessarine RAW <UUID>" in one of `roots` (or below one); none otherwise.
struct NativeImageSource {
    std::string serviceVolume;
    std::string storage;
};
std::optional<NativeImageSource> nativeImageSource(int image, uint32_t uid, const std::vector<std::string>& roots);

class NativeImageAttachments {
public:
    explicit NativeImageAttachments(NativeImageAttachRules rules) : rules_(std::move(rules)) {}
    // Unmounts (lazily) what is still attached.
    ~NativeImageAttachments();
    NativeImageAttachments(const NativeImageAttachments&) = delete;
    NativeImageAttachments& operator=(const NativeImageAttachments&) = delete;

    // The attachment, or the refusal's name: tooMany, badName,
    // notTheUsersImage, storageUnreadable, notAuthorized, attachFailed,
    // noVolume, mountFailed. Blocks for the checks (polkit may wait for a
    // person) and for the kernel's mount, which reads the user's image:
    // never call it on a queue that other requests wait on.
    std::variant<NativeImageAttachment, std::string> attach(int32_t pid, uint32_t uid, int image,
                                                            const std::string& name);
    // Unmounts and detaches an attachment of `uid`; the refusal's name
    // (notFound, busy) when it stays.
    std::optional<std::string> detach(uint32_t uid, const Uuid& id);
    std::vector<NativeImageAttachment> attachments() const;

private:
    struct Held {
        NativeImageAttachment attachment;
        int mount = -1;   // the mount's ID
        int folder = -1;  // the folder that holds the mount folder
        std::string name;
    };
    bool reserve(uint32_t uid);
    void unreserve(uint32_t uid);

    NativeImageAttachRules rules_;
    mutable std::mutex lock_;
    std::map<uint32_t, size_t> reserved_;
    size_t reservedInAll_ = 0;
    std::map<std::string, Held> held_;  // by the attachment's id text
};

}  // namespace tessarine
