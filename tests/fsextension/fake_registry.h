#pragma once

// The registry port in memory: the records the application would hand over,
// and a record of what the extension spent or removed.

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "fsextension/registry_port.h"
#include "registry/storage_identity.h"

namespace fsextension_test {

using tessarine::ContainerRegistration;
using tessarine::KeychainData;
using tessarine::KeychainError;
using tessarine::KeychainResult;
using tessarine::Uuid;

class FakeRegistryPort final : public tessarine::RegistryPort {
public:
    // Records by account.
    std::map<std::string, std::string> mountTokens;                                 // token -> password
    std::map<std::string, ContainerRegistration> registrations;                     // identifier text
    std::map<std::string, KeychainData> fileCredentials;                            // credential token
    std::map<std::string, KeychainData> readerFileSources;                          // identifier text
    std::map<std::string, tessarine::SectorProbeRegistration> sectorRegistrations;  // source key
    std::map<std::string, tessarine::SectorProbeBlockIdentity> blockIdentities;     // current identity by name
    bool liveBlockIdentities = false;                                         // the devices' real identities instead
    std::map<std::string, tessarine::SectorProbeBlockBinding> blockBindings;  // block key
    std::map<std::string, KeychainData> credentials;    // request ID: the credential a claim takes once
    std::map<std::string, KeychainData> readerOrigins;  // request ID: the reader-origin record as stored
    std::map<std::string, std::string> claims;          // request ID: claim ID held
    std::vector<std::string> closedRequests;            // closed markers written
    std::optional<int32_t> registrationReadFailure;     // a store failure for registration reads
    std::vector<std::string> calls;
    bool reader = false;  // resolveMountPassword as the reader edition does it

    tessarine::SectorProbeSourceIdentity sourceIdentity(int fd) override {
        calls.push_back("sourceIdentity");
        return tessarine::SectorProbeSourceIdentity::fromDescriptor(fd);
    }
    std::optional<tessarine::SectorProbeRegistration> loadRegistration(std::string_view sourceKey, bool) override {
        calls.push_back("loadRegistration");
        auto found = sectorRegistrations.find(std::string(sourceKey));
        if (found == sectorRegistrations.end()) return std::nullopt;
        return found->second;
    }
    void verifySource(const tessarine::SectorProbeRegistration&, const tessarine::SectorProbeSourceIdentity&) override {
    }
    tessarine::SectorProbeBlockIdentity blockIdentity(std::string_view bsdName) override {
        calls.push_back("blockIdentity " + std::string(bsdName));
        if (liveBlockIdentities) return tessarine::SectorProbeBlockIdentity::forDevice(bsdName);
        if (auto found = blockIdentities.find(std::string(bsdName)); found != blockIdentities.end())
            return found->second;
        tessarine::SectorProbeBlockIdentity identity;
        identity.bsdName = std::string(bsdName);
        return identity;
    }
    std::optional<tessarine::SectorProbeBlockBinding> loadBlockBinding(
        const tessarine::SectorProbeBlockIdentity& identity, bool) override {
        calls.push_back("loadBlockBinding");
        auto found = blockBindings.find(identity.blockKey());
        if (found == blockBindings.end()) return std::nullopt;
        return found->second;
    }
    void verifyBlockBinding(const tessarine::SectorProbeBlockBinding&, std::span<const uint8_t>) override {
        calls.push_back("verifyBlockBinding");
    }
    std::optional<tessarine::SectorProbeRegistration> loadIntent(const Uuid&) override { return std::nullopt; }
    // Hands out the credential of the request once; a second claim is EBUSY.
    KeychainData claim(const tessarine::SectorProbeRegistration& registration, const Uuid& claimID) override {
        calls.push_back("claim");
        auto found = credentials.find(registration.requestID.text());
        if (found == credentials.end()) throw KeychainError(KeychainError::itemNotFound);
        if (claims.contains(registration.requestID.text())) throw tessarine::PlatformError::posix(EBUSY);
        claims[registration.requestID.text()] = claimID.text();
        KeychainData credential = std::move(found->second);
        credentials.erase(found);
        return credential;
    }
    bool rollbackClaim(const tessarine::SectorProbeRegistration& registration, const Uuid&) override {
        calls.push_back("rollbackClaim");
        return claims.erase(registration.requestID.text()) > 0;
    }
    void writeClosedMarker(const tessarine::SectorProbeRegistration& registration) override {
        calls.push_back("writeClosedMarker");
        closedRequests.push_back(registration.requestID.text());
    }
    void publishWriteFailure(const tessarine::SectorProbeRegistration&, int32_t code) override {
        calls.push_back("publishWriteFailure " + std::to_string(code));
    }

    std::optional<std::string> resolveMountPassword(const std::map<std::string, std::string>& options) override {
        calls.push_back("resolveMountPassword");
        if (options.contains("password") || options.contains("pass")) return std::nullopt;
        auto token = options.find("token");
        if (token == options.end()) return std::nullopt;
        auto password = readMountToken(token->second);
        if (!password) return std::nullopt;
        return password.value();
    }
    KeychainResult<std::string> readMountToken(std::string_view token) override {
        calls.push_back("readMountToken " + std::string(token));
        auto found = mountTokens.find(std::string(token));
        if (found == mountTokens.end()) return KeychainError(KeychainError::itemNotFound);
        std::string password = found->second;
        mountTokens.erase(found);
        return password;
    }
    std::optional<ContainerRegistration> loadContainerRegistration(const Uuid& storage) override {
        calls.push_back("loadContainerRegistration");
        if (registrationReadFailure) throw KeychainError(*registrationReadFailure);
        auto found = registrations.find(storage.text());
        if (found == registrations.end()) return std::nullopt;
        return found->second;
    }
    KeychainData loadContainerFileCredentials(const Uuid& storage, const ContainerRegistration& registration) override {
        calls.push_back("loadContainerFileCredentials");
        if (registration.credentialVersion != 1 || !registration.password.empty() || !registration.credentialToken)
            throw tessarine::PlatformError::posix(ESTALE);
        auto stored = registrations.find(storage.text());
        if (stored == registrations.end() || !(stored->second == registration))
            throw tessarine::PlatformError::posix(ESTALE);
        auto found = fileCredentials.find(*registration.credentialToken);
        if (found == fileCredentials.end()) throw KeychainError(KeychainError::itemNotFound);
        KeychainData blob = std::move(found->second);
        fileCredentials.erase(found);
        return blob;
    }
    void removeContainerRegistration(const Uuid& storage) override {
        calls.push_back("removeContainerRegistration");
        readerFileSources.erase(storage.text());
        auto found = registrations.find(storage.text());
        if (found != registrations.end()) {
            if (found->second.credentialToken) fileCredentials.erase(*found->second.credentialToken);
            registrations.erase(found);
        }
    }
    KeychainResult<KeychainData> readReaderFileSource(const Uuid& storage) override {
        calls.push_back("readReaderFileSource");
        auto found = readerFileSources.find(storage.text());
        if (found == readerFileSources.end()) return KeychainError(KeychainError::itemNotFound);
        return found->second;
    }
    KeychainResult<KeychainData> readReaderOrigin(const Uuid& requestID) override {
        calls.push_back("readReaderOrigin");
        auto found = readerOrigins.find(requestID.text());
        if (found == readerOrigins.end()) return KeychainError(KeychainError::itemNotFound);
        return found->second;
    }
    void removeCloudMountFailure(const Uuid&) override { calls.push_back("removeCloudMountFailure"); }

    bool called(const std::string& call) const {
        for (auto& c : calls)
            if (c == call) return true;
        return false;
    }
};

}  // namespace fsextension_test
