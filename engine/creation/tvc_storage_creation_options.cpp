/*
 * Gathers the algorithms and hashes the engine offers, and refuses creation options outside fixed
 * limits. For the lists, load hands the engine query a box on its own stack, the two callbacks
 * append to it during the query, and the vectors are then moved into the result. The options are
 * checked in their constructor, which throws EINVAL, so no object with refused values comes into
 * being. Both halves share the UTF-8 repair: engine names are repaired, while a description that
 * would need repair is refused.
 */
#include "engine/creation/tvc_storage_creation_options.h"

#include <cerrno>
#include <cstring>

#include "base/errors/platform_error.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

constexpr uint32_t kMostIterations = 999'999'999;
constexpr size_t kMostDescriptionUnits = 20;
constexpr size_t kMostDescriptionBytes = 49;
constexpr size_t kMostSaltBytes = 64;

// A C string as text, with invalid UTF-8 sequences replaced by U+FFFD.
std::string repairedUtf8(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        // The lead byte gives the sequence length: 0xC3 gives 2, while a stray continuation byte
        // such as 0x82 gives 0 and is invalid.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0;
        uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        // The terminating zero isn't a continuation byte, so a sequence cut short at the end stops
        // here and nothing past the string is read.
        for (size_t i = 1; valid && i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i] & 0x3F);
        }
        if (valid && length > 1) {
            static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
            // Refuses overlong forms, surrogates and values above U+10FFFF. C0 80 decodes to 0,
            // below the least value 0x80 for two bytes; ED A0 80 decodes to 0xD800.
            valid = code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Advances a single byte, so a broken sequence can yield several replacements: E2 82
            // at the end of the text gives two.
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
    }
    return out;
}

// UTF-16 code units of valid UTF-8 text.
size_t utf16Units(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        // Characters with a four-byte form need a surrogate pair, so they count as two units.
        units += (c >> 3) == 0x1E ? 2 : 1;
    }
    return units;
}

// Reaches the callbacks as an untyped context pointer, so load must pass exactly this type.
struct CreationMetadataBox {
    std::vector<TVCStorageCreationAlgorithm> algorithms;
    std::vector<TVCStorageCreationHash> hashes;
};

}  // namespace

std::optional<TVCStorageCreationMode> TVCStorageCreationModes::fromRaw(uint32_t raw) noexcept {
    for (TVCStorageCreationMode mode : allCases)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

const char* TVCStorageCreationModes::name(TVCStorageCreationMode mode) noexcept {
    switch (mode) {
        case TVCStorageCreationMode::cbc:
            return "CBC";
        case TVCStorageCreationMode::lrw:
            return "LRW";
        case TVCStorageCreationMode::xts:
            return "XTS";
    }
    return "";
}

void TVCStorageCreationMetadata::algorithmCallback(void* context, int32_t id, const char* name, int32_t modeBits) {
    if (!context || !name) return;
    std::vector<TVCStorageCreationMode> modes;
    // The bits combine: 5 gives CBC and XTS. Other bits are ignored, and with none of the three
    // set the algorithm is still listed, with no modes.
    if (modeBits & 1) modes.push_back(TVCStorageCreationMode::cbc);
    if (modeBits & 2) modes.push_back(TVCStorageCreationMode::lrw);
    if (modeBits & 4) modes.push_back(TVCStorageCreationMode::xts);
    static_cast<CreationMetadataBox*>(context)->algorithms.push_back(
        {static_cast<uint32_t>(id), repairedUtf8(name), std::move(modes)});
}

void TVCStorageCreationMetadata::hashCallback(void* context, int32_t id, const char* name, int32_t digestBytes) {
    if (!context || !name) return;
    static_cast<CreationMetadataBox*>(context)->hashes.push_back(
        {static_cast<uint32_t>(id), repairedUtf8(name), digestBytes});
}

TVCStorageCreationMetadata TVCStorageCreationMetadata::load(EngineQuery query) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    CreationMetadataBox box;
    int32_t code = query(&box, algorithmCallback, hashCallback);
    if (code != 0) throw PlatformError::posix(code);
    // A query that succeeds but leaves either list empty counts as unsupported, so a loaded result
    // has at least one algorithm and one hash.
    if (box.algorithms.empty() || box.hashes.empty()) throw PlatformError::posix(ENOTSUP);
    return {std::move(box.algorithms), std::move(box.hashes)};
}

TVCStorageCreationOptions::TVCStorageCreationOptions(uint32_t algorithm, uint32_t mode, uint32_t hash,
                                                     uint32_t iterations, bool encryptHeader, std::string description,
                                                     std::vector<uint8_t> salt)
    : algorithm_(algorithm),
      mode_(mode),
      hash_(hash),
      iterations_(iterations),
      encryptHeader_(encryptHeader),
      description_(std::move(description)),
      salt_(std::move(salt)) {
    auto refuse = [] { throw PlatformError::posix(EINVAL); };
    if (iterations_ < 1 || iterations_ > kMostIterations) refuse();
    // Without header encryption 1000 iterations pass; with it, only 256 and 16384 do.
    if (encryptHeader_ && iterations_ != 256 && iterations_ != 16384) refuse();
    // Text arrives as UTF-8; invalid sequences count as U+FFFD would.
    const std::string repaired = repairedUtf8(description_.c_str());
    // c_str() ends at the first NUL, so the comparison is meaningful only without one. Text with
    // an embedded NUL is refused further down.
    if (description_.find('\0') == std::string::npos && repaired != description_) refuse();
    if (utf16Units(description_) > kMostDescriptionUnits) refuse();
    // Both limits are needed: 17 three-byte characters are only 17 units but 51 bytes, so they
    // pass the unit check and fail here.
    if (description_.size() > kMostDescriptionBytes) refuse();
    if (description_.find('\0') != std::string::npos) refuse();
    // An empty salt is accepted.
    if (salt_.size() > kMostSaltBytes) refuse();
}

}  // namespace tessarine
