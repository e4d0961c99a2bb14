#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors/error.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

class StorageSourceAccessError final : public ErrorOf<StorageSourceAccessError> {
public:
    enum class Kind { notRegular, notLocal, locked, appendOnly, changed };

    explicit StorageSourceAccessError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineEngine.StorageSourceAccessError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    friend bool operator==(const StorageSourceAccessError& a, const StorageSourceAccessError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// A container file vetted for use: regular, local, not locked against the
// requested use, and unchanged while it was vetted, with the identity later
// steps compare against. Holds no descriptor.
struct StorageSourceAccess {
    // The birth time is 0 where the file system keeps none.
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t birthSeconds = 0;
        int64_t birthNanoseconds = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    std::string path;
    bool readOnly = true;
    Identity identity;
    uint64_t size = 0;
    int64_t modificationSeconds = 0;
    int64_t modificationNanoseconds = 0;
    int64_t changeSeconds = 0;
    int64_t changeNanoseconds = 0;

    friend bool operator==(const StorageSourceAccess&, const StorageSourceAccess&) = default;

    // Vets the file at `url`; throws StorageSourceAccessError, the edition's
    // refusal or a POSIX PlatformError (EDEADLK on the main thread).
    static StorageSourceAccess inspect(const StorageURL& url, bool readOnly);
};

// Everything but the change time: the protection service's flag on the file,
// set once the file is reserved, changes only that.
inline bool sameSourceButChangeTime(const StorageSourceAccess& a, const StorageSourceAccess& b) {
    return a.path == b.path && a.readOnly == b.readOnly && a.identity == b.identity && a.size == b.size &&
           a.modificationSeconds == b.modificationSeconds && a.modificationNanoseconds == b.modificationNanoseconds;
}

struct StorageSourceIdentityHash {
    size_t operator()(const StorageSourceAccess::Identity& identity) const noexcept;
};

namespace detail {
// Runs between the first look at the file and its open (tests replace the file there).
void setInspectionPause(std::function<void()> pause);
}  // namespace detail

}  // namespace tessarine
