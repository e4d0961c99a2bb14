#pragma once

#include <cstdint>

#include "engine/contracts/detached_read_work.h"
#include "engine/contracts/ifile_object.h"
#include "engine/crypto/base/secure_bytes.h"

// A read whose bytes lie in one run of a volume's sectors, read without the
// caller's locks (iVolume::readSectorsUnlocked) and copied from there.
class cSectorRunRead final : public iDetachedReadWork {
public:
    explicit cSectorRunRead(const iFileObject::DataRun& run) : run_(run) {}

    void run() noexcept override;
    bool copyRead(void* buffer, uint32_t length) noexcept override;

private:
    const iFileObject::DataRun run_;
    cSecureBytes sectors_;
    bool read_ = false;
};
