// Names of container ciphers, modes and hashes as the user chooses and sees them.

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"

using namespace tessarine::bridge;

namespace {

constexpr size_t kCipherNameBytes = sizeof(CipherAlgorithmInfo::name);
constexpr uint32_t kMostAlgorithms = 4096;
constexpr int32_t kMostHashes = 256;
constexpr size_t kHashNameBytes = 128;

enum ModeBit : int32_t { kModeBitCbc = 1, kModeBitLrw = 2, kModeBitXts = 4 };

const char* modeName(uint32_t mode) {
    switch (mode) {
        case kSectorModeLrw:
            return "LRW";
        case kSectorModeCbc:
            return "CBC";
        case kSectorModeXts:
            return "XTS";
        default:
            return nullptr;
    }
}

// The modes a cipher implements, as its descriptor gives them.
int32_t modeMask(const CipherAlgorithmInfo& info) {
    int32_t mask = 0;
    if (info.keyBytes) mask |= kModeBitCbc;
    if (info.lrwKeyBytes) mask |= kModeBitLrw;
    if (info.xtsKeyBytes) mask |= kModeBitXts;
    return mask;
}

// Legacy ids kept for opening old containers, never offered for new ones.
bool retiredForCreation(uint32_t id) { return id == 32 || id == 64 || id == 128 || id == 192 || id == 224; }
// MD5, SHA-1 and RIPEMD-160.
bool hashRetiredForCreation(uint32_t id) { return id == 1 || id == 2 || id == 3; }

struct AlgorithmList {
    CipherCrtLib& library;
    CipherAlgorithmInfo* entries = nullptr;
    uint32_t count = 0;
    ~AlgorithmList() {
        if (entries) library.freeAlgorithmList(entries, count);
    }
};

int32_t reportAlgorithms(CipherCrtLib& library, void* context,
                         void (*algorithm)(void*, int32_t, const char*, int32_t)) {
    AlgorithmList list{library};
    if (library.listAlgorithms(&list.entries, &list.count) != kCipherSuccess || list.count > kMostAlgorithms ||
        (list.count != 0 && !list.entries))
        return EIO;
    for (uint32_t i = 0; i < list.count; ++i) {
        const CipherAlgorithmInfo& info = list.entries[i];
        if (info.containerId == kPlainContainerId) continue;
        if (static_cast<int32_t>(info.containerId) < 0 || !memchr(info.name, 0, kCipherNameBytes)) return EIO;
        if (retiredForCreation(info.containerId)) continue;
        const int32_t mask = modeMask(info);
        if (mask == 0) continue;
        algorithm(context, static_cast<int32_t>(info.containerId), info.name, mask);
    }
    return 0;
}

int32_t reportHashes(void* context, void (*hash)(void*, int32_t, const char*, int32_t)) {
    int32_t count = 0;
    const uint32_t* ids = nullptr;
    if (hash_list_ids(&count, &ids) != hashOk || count < 0 || count > kMostHashes) return EIO;
    if (count == 0) return 0;
    if (!ids) return EIO;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t id = ids[i];
        if (id > 255) return EOVERFLOW;
        if (hashRetiredForCreation(id)) continue;
        const char* name = pgp_GetHashName(id);
        if (!name || !memchr(name, 0, kHashNameBytes)) return EIO;
        int32_t digest = 0;
        if (hash_get_digest_size(&digest, static_cast<int32_t>(id)) != hashOk || digest < 1 || digest > 64) return EIO;
        hash(context, static_cast<int32_t>(id), name, digest);
    }
    return 0;
}

}  // namespace

int32_t tvm_tvc_creation_metadata(void* context, void (*algorithm)(void*, int32_t, const char*, int32_t),
                                  void (*hash)(void*, int32_t, const char*, int32_t)) {
    if (onMainThread()) return EDEADLK;
    if (!context || !algorithm || !hash) return EINVAL;
    try {
        EngineLockGuard lock;
        if (!lock.held()) return EIO;
        CipherCrtLib library;
        const int32_t algorithms = reportAlgorithms(library, context, algorithm);
        if (algorithms != 0) return algorithms;
        return reportHashes(context, hash);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

int32_t tvm_tvc_profile_name(int32_t algorithm, uint32_t mode, char* destination, size_t capacity) {
    if (!destination || capacity == 0) return EINVAL;
    destination[0] = 0;
    if (onMainThread()) return EDEADLK;
    const char* modeText = modeName(mode);
    if (algorithm < 0 || !modeText) return ENOTSUP;
    try {
        EngineLockGuard lock;
        if (!lock.held()) return EIO;
        CipherCrtLib library;
        CipherAlgorithmInfo info{};
        if (library.getAlgorithmInfo(static_cast<uint32_t>(algorithm), &info, nullptr) != kCipherSuccess)
            return ENOTSUP;
        const void* end = memchr(info.name, 0, kCipherNameBytes);
        if (!end || end == info.name) return EIO;
        const size_t nameLength = static_cast<const char*>(end) - info.name;
        if (capacity < nameLength + 5) return ERANGE;
        std::memcpy(destination, info.name, nameLength);
        destination[nameLength] = ' ';
        std::memcpy(destination + nameLength + 1, modeText, 4);
        return 0;
    } catch (...) {
        return EIO;
    }
}
