#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"
#include "engine/interface/sources/storage_source_access.h"
#include "engine/session/storage_session.h"

namespace tessarine {

// The storage file itself: what it holds, who may open it, its identity and
// its in-use mark. Every operation reads or writes the file (or its
// directory entry) and nothing else.
class StorageFilePort {
public:
    using Capabilities = std::vector<TVCKeyFileCapability>;
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~StorageFilePort() = default;

    virtual Task<StorageSession::ProbeResult> probe(std::string path) = 0;
    virtual Task<StorageSourceAccess> sourceAccess(StorageURL url, bool readOnly) = 0;
    virtual Task<std::shared_ptr<SecurityScopedURLAccess>> securityScopedAccess(StorageURL url, bool readOnly) = 0;
    virtual Task<bool> isSMBSource(std::string path) = 0;
    // Throws the engine's error for a wrong password or a volume it cannot serve.
    virtual Task<void> verifyPassword(std::string path, std::string password, bool readOnly) = 0;
    virtual Task<Uuid> identifier(std::string path) = 0;

    // The in-use mark, and the computer name this computer's mark is made of.
    virtual Task<std::string> computerName() = 0;
    virtual Task<std::optional<std::string>> busiedName(std::string path) = 0;
    virtual Task<void> setBusiedName(std::string path, std::optional<std::string> mark) = 0;
    virtual Task<std::string> normalizeBusyMark(std::string path, std::string proposed) = 0;
    // Whether the three members below exist: without them the mark is
    // compared and written through the members above, after a password check.
    virtual bool hasBusyTVCClaims() const = 0;
    virtual Task<std::vector<uint8_t>> authenticateBusyTVC(StorageURL url, std::string password, Capabilities keyFiles,
                                                           Capabilities privateKeys) = 0;
    virtual Task<void> claimBusyTVC(StorageURL url, StorageSourceAccess source, std::string expectedMark,
                                    std::string newMark, std::vector<uint8_t> headerDigest) = 0;
    virtual Task<bool> clearOwnedBusyMark(std::string path, std::string mark,
                                          std::optional<StorageSourceAccess::Identity> identity) = 0;
};

}  // namespace tessarine
