#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// The sector modes a new container can use, with the engine's values.
enum class TVCStorageCreationMode : uint32_t { cbc = 0xBC000002, lrw = 0xBC000001, xts = 0xBC000004 };

struct TVCStorageCreationModes {
    static constexpr TVCStorageCreationMode allCases[] = {TVCStorageCreationMode::cbc, TVCStorageCreationMode::lrw,
                                                          TVCStorageCreationMode::xts};
    static std::optional<TVCStorageCreationMode> fromRaw(uint32_t raw) noexcept;
    static const char* name(TVCStorageCreationMode mode) noexcept;
    static constexpr uint32_t rawValue(TVCStorageCreationMode mode) noexcept { return static_cast<uint32_t>(mode); }
};

struct TVCStorageCreationAlgorithm {
    uint32_t id = 0;
    std::string name;
    std::vector<TVCStorageCreationMode> modes;  // in the order cbc, lrw, xts
    friend bool operator==(const TVCStorageCreationAlgorithm&, const TVCStorageCreationAlgorithm&) = default;
};

struct TVCStorageCreationHash {
    uint32_t id = 0;
    std::string name;
    std::ptrdiff_t digestBytes = 0;
    friend bool operator==(const TVCStorageCreationHash&, const TVCStorageCreationHash&) = default;
};

// What the engine can create with, in the order it reported.
struct TVCStorageCreationMetadata {
    using EngineQuery = int32_t (*)(void* context, void (*algorithm)(void*, int32_t, const char*, int32_t),
                                    void (*hash)(void*, int32_t, const char*, int32_t));

    std::vector<TVCStorageCreationAlgorithm> algorithms;
    std::vector<TVCStorageCreationHash> hashes;

    // Off the main thread (EDEADLK). A failed query throws its POSIX error,
    // an empty list ENOTSUP. Tests pass a fake query.
    static TVCStorageCreationMetadata load(EngineQuery query = tvm_tvc_creation_metadata);

    // The engine's callbacks; null context or name is ignored.
    static void algorithmCallback(void* context, int32_t id, const char* name, int32_t modeBits);
    static void hashCallback(void* context, int32_t id, const char* name, int32_t digestBytes);
};

// The validated choices of a new container. Algorithm, mode and hash pass
// unchecked: the engine decides at creation.
class TVCStorageCreationOptions {
public:
    // Throws POSIX EINVAL when a value is refused.
    TVCStorageCreationOptions(uint32_t algorithm, uint32_t mode, uint32_t hash, uint32_t iterations, bool encryptHeader,
                              std::string description, std::vector<uint8_t> salt);

    uint32_t algorithm() const noexcept { return algorithm_; }
    uint32_t mode() const noexcept { return mode_; }
    uint32_t hash() const noexcept { return hash_; }
    uint32_t iterations() const noexcept { return iterations_; }
    bool encryptHeader() const noexcept { return encryptHeader_; }
    const std::string& description() const noexcept { return description_; }
    const std::vector<uint8_t>& salt() const noexcept { return salt_; }

    // Calls body with the engine record, whose pointers live only during the call.
    template <class Body>
    decltype(auto) withEngineRecord(Body&& body) const {
        std::vector<uint8_t> descriptionBytes(description_.begin(), description_.end());
        static const uint8_t kNothing = 0;
        TVMTVCCreationOptions record{};
        record.version = 1;
        record.algorithm = algorithm_;
        record.mode = mode_;
        record.hash = hash_;
        record.iterations = iterations_;
        record.encryptHeader = encryptHeader_ ? 1 : 0;
        record.description = descriptionBytes.empty() ? &kNothing : descriptionBytes.data();
        record.descriptionLength = descriptionBytes.size();
        record.salt = salt_.empty() ? &kNothing : salt_.data();
        record.saltLength = salt_.size();
        return body(static_cast<const TVMTVCCreationOptions&>(record));
    }

private:
    uint32_t algorithm_;
    uint32_t mode_;
    uint32_t hash_;
    uint32_t iterations_;
    bool encryptHeader_;
    std::string description_;
    std::vector<uint8_t> salt_;
};

}  // namespace tessarine
