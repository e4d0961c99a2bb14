#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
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
struct StorageFilePort {
    using Capabilities = std::vector<TVCKeyFileCapability>;
    template <class T>
    using Task = QCoro::Task<T>;

    std::function<Task<StorageSession::ProbeResult>(std::string path)> probe;
    std::function<Task<StorageSourceAccess>(StorageURL url, bool readOnly)> sourceAccess;
    std::function<Task<std::shared_ptr<SecurityScopedURLAccess>>(StorageURL url, bool readOnly)> securityScopedAccess;
    std::function<Task<bool>(std::string path)> isSMBSource;
    // Throws the engine's error for a wrong password or a volume it cannot serve.
    std::function<Task<void>(std::string path, std::string password, bool readOnly)> verifyPassword;
    std::function<Task<Uuid>(std::string path)> identifier;

    // The in-use mark, and the computer name this computer's mark is made of.
    std::function<Task<std::string>()> computerName;
    std::function<Task<std::optional<std::string>>(std::string path)> busiedName;
    std::function<Task<void>(std::string path, std::optional<std::string> mark)> setBusiedName;
    std::function<Task<std::string>(std::string path, std::string proposed)> normalizeBusyMark;
    // Optional: without them the mark is compared and written through the
    // members above, after a password check.
    std::optional<std::function<Task<std::vector<uint8_t>>(StorageURL url, std::string password, Capabilities keyFiles,
                                                           Capabilities privateKeys)>>
        authenticateBusyTVC;
    std::optional<std::function<Task<void>(StorageURL url, StorageSourceAccess source, std::string expectedMark,
                                           std::string newMark, std::vector<uint8_t> headerDigest)>>
        claimBusyTVC;
    std::optional<std::function<Task<bool>(std::string path, std::string mark,
                                           std::optional<StorageSourceAccess::Identity> identity)>>
        clearOwnedBusyMark;
};

}  // namespace tessarine
