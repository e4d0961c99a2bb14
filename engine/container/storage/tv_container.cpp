/*
 * Implements the container storage as a thin layer over the functions that take a password getter.
 * Opening and creating wrap the password in a getter and pass the container itself along, and
 * those functions fill in its volume, file system and header. The public-key methods work on the
 * header that a successful open leaves behind, while password changes and the in-use mark go
 * directly to the main channel and need no opened volume. The file system is built over the
 * volume, so it has to be dropped first wherever both go.
 */
#include "engine/container/storage/tv_container.h"

#include <cstring>

#include "engine/container/channels/mem_channel.h"
#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/itv_header.h"
#include "engine/container/volume/itv_volume.h"
#include "engine/container/volume/key_generator.h"
#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/base/engine_log.h"

namespace {

constexpr uint8_t kSequenceTag = 0x30;

}  // namespace

cTVContainer::~cTVContainer() {
    dropFileSystem();
    dropVolume();
    delete header;
    header = nullptr;
}

// Callers drop the file system beforehand, since the old volume is deleted here and a mounted file
// system would keep pointing at it.
void cTVContainer::renewVolume(bool readOnly) {
    dropVolume();
    volume = new iTVVolume();
    volume->readOnly = readOnly ? 1 : 0;
}

void cTVContainer::dropVolume() {
    delete volume;
    volume = nullptr;
}

int cTVContainer::openStorage(const char* password, cProgressActor* progressActor, uint8_t readOnly,
                              const uint8_t* keyBytes, uint32_t keyLength, uint32_t* flags) {
    cPwdGetReady getter(password);
    // Built even when keyBytes is null, but handed to the getter only when there are key bytes.
    // The channel and the array are locals, which suffices because the getter does not outlive
    // this call either.
    cMemChannel privateKey(keyBytes, keyLength);
    iChannel* privateKeys[1] = {&privateKey};
    if (keyBytes) getter.setPrivateKeys(privateKeys, 1);
    return openStorageWithPasswordGetter(this, &getter, progressActor, readOnly, flags);
}

int cTVContainer::createStorage(const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                                cProgressActor* progressActor) {
    cPwdGetReady getter(password);
    TVCreateParameters& values = getter.create;
    values.cipherId = 0x80;
    values.sectorMode = 0xBC000002;
    values.containerSize = size;
    values.saltLength = 0;
    values.keyGeneratorId = TV_DEFAULT_KEY_GENERATOR;
    // One of the two iteration counts, with 256, that creation accepts when the getter's
    // storeDataBlock is 1.
    values.iterations = 0x4000;
    values.hashId = 0x81;
    return createStorageFileWithPasswordGetter(this, &getter, seed, seedLength, size, progressActor);
}

int cTVContainer::changePassword(const char* oldPassword, const char* newPassword) {
    return containerChangePassword(mainChannel, oldPassword, newPassword);
}

int cTVContainer::addPublicKeyUser(const uint8_t* publicKey, uint64_t length, bool failIfPresent) {
    if (!header) {
        ENGINE_LOG_ERROR("Error '%d'", TV_INVALID);
        return TV_INVALID;
    }
    return header->addPublicKeyUser(publicKey, length, failIfPresent);
}

int cTVContainer::removePKEncSessKey(const uint8_t* fingerprint, uint64_t length) {
    if (!header) {
        ENGINE_LOG_ERROR("Error '%d'", TV_INVALID);
        return TV_INVALID;
    }
    return header->removePublicKeyUser(fingerprint, length);
}

// Without a volume the answer is -1.
int cTVContainer::getKindCode() { return volume ? int(volume->cipherId) : -1; }

int cTVContainer::describeKeys(char* buffer, uint64_t* size) {
    return header ? header->describeKeySlots(buffer, size, nullptr) : -1;
}

int cTVContainer::exportPublicKeyUsers(uint8_t* buffer, uint32_t* length) {
    if (!length) return TV_MISSING_ARGUMENT;
    // A container that was never opened can still export: the header is read from the channels and
    // kept for later calls, and the destructor deletes it.
    if (!header) header = TVOpenHeader(mainChannel, secondChannel);
    if (!header) return -1;
    TVKeySlotDetails details;
    uint64_t textSize = 0;
    header->describeKeySlots(nullptr, &textSize, &details);
    if (details.status != 0) return details.status;
    const uint32_t content = uint32_t(details.der.size());
    const uint32_t headerBytes = asn1_write_tag_length(content, kSequenceTag, nullptr);
    const uint32_t needed = headerBytes + content;
    // The caller's length is capacity on entry and required size on return, so it is saved before
    // being overwritten. If tag and length take 3 bytes and the content 200, a capacity of 100
    // returns 1 with length 203, and a second call with 203 bytes succeeds. A null buffer is a
    // pure size query.
    const uint32_t capacity = *length;
    *length = needed;
    if (capacity < needed || !buffer) return 1;
    asn1_write_tag_length(content, kSequenceTag, buffer);
    if (content) std::memcpy(buffer + headerBytes, details.der.data(), content);
    return TV_OK;
}

// The leading :: picks the free function; without it the name would resolve to this method.
int cTVContainer::setBusiedName(const char* name, int64_t length) { return ::setBusiedName(mainChannel, name, length); }
