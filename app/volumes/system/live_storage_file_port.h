/*
 * Declares a storage-file port whose file operations all answer through tasks, so a caller has to
 * await them to get a result or an error. Taking over a marked container is split in two:
 * authenticateBusyTVC yields a header digest, and claimBusyTVC takes one together with the mark
 * expected on the file. The machine facts are the only state kept between calls.
 */
#pragma once

#include <memory>
#include <string>

#include "app/volumes/storage_file_port.h"
#include "app/volumes/system/machine_facts.h"

namespace tessarine {

// The live storage file: the engine's answers and the in-use mark's
// operations, each on the user-initiated pool; the mark's computer name is
// the machine's.
class LiveStorageFilePort final : public StorageFilePort {
public:
    // `machine` must not be null: computerName dereferences it without a check.
    explicit LiveStorageFilePort(std::shared_ptr<MachineFacts> machine);

    Task<StorageSession::ProbeResult> probe(std::string path) override;
    Task<StorageSourceAccess> sourceAccess(StorageURL url, bool readOnly) override;
    Task<std::shared_ptr<SecurityScopedURLAccess>> securityScopedAccess(StorageURL url, bool readOnly) override;
    Task<bool> isSMBSource(std::string path) override;
    // There is no result value, so a caller can learn of a refusal only from an exception out of
    // the awaited task.
    Task<void> verifyPassword(std::string path, std::string password, bool readOnly) override;
    Task<Uuid> identifier(std::string path) override;
    Task<std::string> computerName() override;
    Task<std::optional<std::string>> busiedName(std::string path) override;
    Task<void> setBusiedName(std::string path, std::optional<std::string> mark) override;
    Task<std::string> normalizeBusyMark(std::string path, std::string proposed) override;
    // Constant, as this port implements both authenticateBusyTVC and claimBusyTVC.
    bool hasBusyTVCClaims() const override { return true; }
    Task<std::vector<uint8_t>> authenticateBusyTVC(StorageURL url, std::string password, Capabilities keyFiles,
                                                   Capabilities privateKeys) override;
    Task<void> claimBusyTVC(StorageURL url, StorageSourceAccess source, std::string expectedMark, std::string newMark,
                            std::vector<uint8_t> headerDigest) override;
    Task<bool> clearOwnedBusyMark(std::string path, std::string mark,
                                  std::optional<StorageSourceAccess::Identity> identity) override;

private:
    std::shared_ptr<MachineFacts> machine_;
};

}  // namespace tessarine
