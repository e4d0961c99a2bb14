#include "engine/archive/archive_keys.h"

#include <algorithm>
#include <cstring>

#include "engine/archive/archive_storage.h"
#include "engine/archive/key_block.h"
#include "engine/archive/key_check.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_s2k.h"
#include "engine/crypto/pgp/pgp_skesk.h"

namespace {
// The in-use mark is a password packet under this fixed password and salt:
// it names who holds the archive open and protects nothing.
constexpr char kBusiedPassword[] = "Lorvan.Quintex.Mupalo7";
constexpr char kBusiedSalt[] = "quarto wylde";
constexpr uint8_t kBusiedAlgorithm = 4;
constexpr int32_t kMaxKeyBlock = 1 << 20;

struct CipherHolder {
    cSymAlg* cipher = nullptr;
    ~CipherHolder() { symalg_release(cipher); }
};

int writeSignatureAt(iChannel* channel, const EYE_CATCH_BLOCK& signature) {
    uint32_t n = std::min<uint32_t>(sigSize(signature.bytes), EYE_CATCH_BLOCK::kSize);
    return channel->writeBytesAt(signature.bytes, n, signature.position()) == static_cast<int64_t>(n)
               ? TVA_OK
               : ENGINE_ERROR(TVA_WRITE);
}

// Replaces the extended block on disk: written at its place, the file cut behind it.
int writeExtendedAt(iChannel* channel, const ArchiveKeys& keys, const cSecureBytes& block) {
    uint64_t at = keys.extendedAt();
    if (block.length() > 0 &&
        channel->writeBytesAt(block.data(), static_cast<uint64_t>(block.length()), at) != block.length())
        return ENGINE_ERROR(TVA_WRITE);
    uint64_t end = at + static_cast<uint64_t>(block.length());
    if (channel->truncate(end) != static_cast<int64_t>(end) || channel->getSize() != static_cast<int64_t>(end))
        return ENGINE_ERROR(TVA_WRITE);
    return channel->sync() == 0 ? TVA_OK : ENGINE_ERROR(TVA_WRITE);
}

int passwordPacket(cSecureBytes& out, const cSecureBytes& sessionKey, uint8_t algorithm, const char* password) {
    cTVAKey key;
    key.sessionAlgorithm = algorithm;
    key.packetAlgorithm = algorithm;
    if (!key.password.setText(password, -1)) return TVA_NO_MEMORY;
    return makePasswordEncryptedSessionKeyPacket(out, sessionKey.data(), sessionKey.length(), key);
}

int prepend(cSecureBytes& out, const cSecureBytes& front, const cSecureBytes& rest) {
    out.clear();
    if ((front.length() && !out.append(front.data(), front.length())) ||
        (rest.length() && !out.append(rest.data(), rest.length())))
        return TVA_NO_MEMORY;
    return TVA_OK;
}
}  // namespace

int readArchiveKeys(iChannel* channel, ArchiveKeys& keys) {
    uint64_t position = 0;
    keys.tailPosition = 0;
    if (!readSignature(channel, &keys.signature, &position, false, &keys.tailPosition)) return 55;
    const EYE_CATCH_BLOCK& s = keys.signature;
    if (s.headerSize() < s.keyBlockOffset() || s.headerSize() - s.keyBlockOffset() > kMaxKeyBlock)
        return ENGINE_ERROR(TVA_READ);
    auto length = static_cast<int32_t>(s.headerSize() - s.keyBlockOffset());
    keys.main.clear();
    if (length > 0) {
        if (!keys.main.allocate(length)) return ENGINE_ERROR(TVA_NO_MEMORY);
        if (channel->readBytesAt(keys.main.data(), static_cast<uint64_t>(length),
                                 uint64_t{s.position()} + s.keyBlockOffset()) != length)
            return ENGINE_ERROR(TVA_READ);
    }
    checkAndUpdateKeyBlock(keys.extended, channel, s, keys.tailPosition);
    return TVA_OK;
}

int checkPassword(iChannel* channel, iUserQuery* query, const char* password, int* foundInExtended) {
    if (foundInExtended) *foundInExtended = 0;
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(channel, keys)) return rc;
    CipherHolder held;
    int rc = extractSessionKey(query, &held.cipher, keys.main.data(), keys.main.length(), password, &keys.signature,
                               nullptr, nullptr, false, true, nullptr, nullptr);
    if (rc == 0 || !(keys.signature.flags() & 1)) return rc;
    if (keys.signature.position() == 0xFFFFFFFF) return 55;
    if (keys.extended.length() == 0) return TVA_BAD_STATE;
    symalg_release(held.cipher);
    held.cipher = nullptr;
    rc = extractSessionKey(query, &held.cipher, keys.extended.data(), keys.extended.length(), password, &keys.signature,
                           nullptr, nullptr, false, true, nullptr, nullptr);
    if (rc == 0 && foundInExtended) *foundInExtended = 1;
    return rc;
}

namespace {
// The session key the password opens, from the block it was found in.
int sessionKeyOf(const ArchiveKeys& keys, bool extended, const char* password, cSecureBytes& key, uint8_t* algorithm,
                 int32_t* offset, int32_t* length) {
    const cSecureBytes& block = extended ? keys.extended : keys.main;
    CipherHolder held;
    EYE_CATCH_BLOCK signature = keys.signature;
    return extractSessionKey(nullptr, &held.cipher, block.data(), block.length(), password, &signature, algorithm, &key,
                             false, false, offset, length);
}
}  // namespace

int addPassword(iChannel* channel, const char* password, const char* newPassword) {
    int extended = 0;
    if (checkPassword(channel, nullptr, password, &extended) != 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(channel, keys)) return rc;
    cSecureBytes key, packet, block;
    uint8_t algorithm = 0;
    if (int rc = sessionKeyOf(keys, extended != 0, password, key, &algorithm, nullptr, nullptr)) return rc;
    if (int rc = passwordPacket(packet, key, algorithm, newPassword)) return rc;
    // The existing extended block stays behind the new packet.
    if (int rc = prepend(block, packet, keys.extended)) return rc;
    if (!(keys.signature.flags() & 1)) {
        CipherHolder held;
        if (int rc = symalg_create(&held.cipher, algorithm, key.data(), key.length())) return rc;
        keys.signature.setFlags(keys.signature.flags() | 1);
        if (int rc = computeKeyCheck(held.cipher, keys.signature, false)) return rc;
        if (int rc = writeSignatureAt(channel, keys.signature)) return rc;
    }
    if (int rc = writeExtendedAt(channel, keys, block)) return rc;
    if (checkPassword(channel, nullptr, newPassword, nullptr) != 0) return ENGINE_ERROR(TVA_KEY_BLOCK_NOT_STORED);
    return TVA_OK;
}

int changePassword(iChannel* channel, const char* password, const char* newPassword) {
    int extended = 0;
    if (checkPassword(channel, nullptr, password, &extended) != 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(channel, keys)) return rc;
    cSecureBytes key, packet;
    uint8_t algorithm = 0;
    int32_t offset = 0, length = 0;
    if (int rc = sessionKeyOf(keys, extended != 0, password, key, &algorithm, &offset, &length)) return rc;
    if (int rc = passwordPacket(packet, key, algorithm, newPassword)) return rc;
    {
        CipherHolder held;
        uint8_t decoded = 0;
        cSecureBytes again;
        EYE_CATCH_BLOCK signature = keys.signature;
        if (extractSessionKey(nullptr, &held.cipher, packet.data(), packet.length(), newPassword, &signature, &decoded,
                              &again, true, false, nullptr, nullptr) != 0 ||
            decoded != algorithm)
            return ENGINE_ERROR(TVA_BAD_STATE);
    }
    if (!extended) {
        if (keys.main.length() != packet.length() || offset != 0 || length != packet.length())
            return ENGINE_ERROR(TVA_BAD_STATE);
        if (int rc = writeSignatureAt(channel, keys.signature)) return rc;
        uint64_t at = uint64_t{keys.signature.position()} + keys.signature.keyBlockOffset();
        if (channel->writeBytesAt(packet.data(), static_cast<uint64_t>(packet.length()), at) != packet.length())
            return ENGINE_ERROR(TVA_WRITE);
        return channel->sync() == 0 ? TVA_OK : ENGINE_ERROR(TVA_WRITE);
    }
    // In the extended block only that password's packet is replaced.
    cSecureBytes rest, block;
    if (!rest.assign(keys.extended.data(), keys.extended.length())) return TVA_NO_MEMORY;
    std::memmove(rest.data() + offset, rest.data() + offset + length,
                 static_cast<size_t>(rest.length() - offset - length));
    rest.resize(rest.length() - length);
    if (int rc = prepend(block, packet, rest)) return rc;
    return writeExtendedAt(channel, keys, block);
}

int removePassword(iChannel* channel, const char* password) {
    int extended = 0;
    if (checkPassword(channel, nullptr, password, &extended) != 0 || !extended) return ENGINE_ERROR(TVA_NOT_FOUND);
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(channel, keys)) return rc;
    if (removePasswordPacket(&keys.signature, keys.extended, password) != 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    if (int rc = writeSignatureAt(channel, keys.signature)) return rc;
    return writeExtendedAt(channel, keys, keys.extended);
}

bool findBusiedNamePacket(const cSecureBytes& block, int32_t* offset, int32_t* length, cSecureBytes* mark) {
    int32_t at = 0;
    while (at < block.length()) {
        uint8_t tag = 0;
        const uint8_t* body = nullptr;
        int32_t bodyLength = 0, start = at;
        if (pgp_next_packet(&tag, &body, &bodyLength, block.data(), block.length(), &at) != pgpOk) return false;
        if (tag != pgpTagSkesk) {
            if (tag == pgpTagPkesk) continue;
            return false;
        }
        // Only the mark's own packet carries its fixed salt; any other
        // password packet could decode to plausible text under its password.
        pgp_s2k s2k{};
        if (bodyLength < 3 || body[1] != kBusiedAlgorithm || pgp_parse_s2k(&s2k, body + 2, bodyLength - 2) == 0 ||
            !(s2k.type & 1) || std::memcmp(s2k.salt, kBusiedSalt, sizeof s2k.salt) != 0)
            continue;
        uint8_t algorithm = 0, text[512];
        int32_t capacity = sizeof text;
        int rc = pgp_skesk_session_key(&algorithm, text, &capacity, body, bodyLength, kBusiedPassword);
        if (rc == pgpOk) {
            if (offset) *offset = start;
            if (length) *length = at - start;
            bool stored = !mark || capacity == 0 || mark->assign(text, capacity);
            if (mark && capacity == 0) mark->clear();
            std::memset(text, 0, sizeof text);
            return stored;
        }
        if (rc != pgpBadBlock && rc != pgpBadS2k && rc != pgpBadPassphrase && rc != pgpKeyNotFound && rc != pgpTooSmall)
            return false;
    }
    return false;
}

int readArchiveBusiedName(iChannel* channel, char* buffer, int32_t size) {
    ArchiveKeys keys;
    if (readArchiveKeys(channel, keys) != 0 || size <= 0) return -1;
    std::memset(buffer, 0, static_cast<size_t>(size));
    cSecureBytes mark;
    if (!findBusiedNamePacket(keys.extended, nullptr, nullptr, &mark)) return 0;
    int32_t n = std::min(size, mark.length());
    std::memcpy(buffer, mark.data(), static_cast<size_t>(n));
    n = static_cast<int32_t>(strnlen(buffer, static_cast<size_t>(n)));
    while (n > 0 && buffer[n - 1] == ' ') buffer[--n] = 0;
    return n;
}

int setExtendedKeyBlock(cTVArchiveStorage& store, const uint8_t* block, int32_t length) {
    cTVArchive& a = store.archive;
    if (a.readOnly) return ENGINE_ERROR(TVA_WRITE);
    cSecureBytes fresh;
    if (length > 0 && !fresh.assign(block, length)) return TVA_NO_MEMORY;
    EYE_CATCH_BLOCK signature = a.signature;
    bool bitChanges = (length > 0) != ((signature.flags() & 1) != 0);
    if (bitChanges) {
        signature.setFlags(static_cast<uint8_t>(length > 0 ? signature.flags() | 1 : signature.flags() & ~1u));
        if (int rc = computeKeyCheck(a.sessionCipher, signature, false)) return rc;
    }
    // The block goes to disk first; the signature that names it follows.
    ArchiveKeys place;
    place.signature = a.signature;
    if (int rc = writeExtendedAt(a.channel, place, fresh)) return rc;
    if (fresh.length() == 0)
        a.extendedKeyBlock.clear();
    else
        a.extendedKeyBlock.assign(fresh.data(), fresh.length());
    if (bitChanges) {
        a.modified = true;
        if (int rc = writeSig(a, &signature)) return rc;
    }
    return TVA_OK;
}

int changePasswordExtended(cTVArchiveStorage& store, const char* password, const char* newPassword) {
    cTVArchive& a = store.archive;
    if (a.extendedKeyBlock.length() == 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    cSecureBytes copy;
    if (!copy.assign(a.extendedKeyBlock.data(), a.extendedKeyBlock.length())) return TVA_NO_MEMORY;
    EYE_CATCH_BLOCK signature = a.signature;
    if (removePasswordPacket(&signature, copy, password) != 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    a.modified = true;
    cSecureBytes block;
    if (newPassword) {
        if (a.sessionKey.length() == 0) return ENGINE_ERROR(TVA_BAD_STATE);
        cSecureBytes packet;
        if (int rc = passwordPacket(packet, a.sessionKey, a.sessionAlgorithm, newPassword)) return rc;
        if (int rc = prepend(block, packet, copy)) return rc;
    } else if (copy.length() && !block.assign(copy.data(), copy.length())) {
        return TVA_NO_MEMORY;
    }
    if (setExtendedKeyBlock(store, block.data(), block.length()) != 0) return ENGINE_ERROR(TVA_KEY_BLOCK_NOT_STORED);
    return TVA_OK;
}

int addPKEncSessKey(cTVArchiveStorage& store, const uint8_t* packet, int32_t length, const uint8_t* fingerprint,
                    int32_t fingerprintLength, bool refuseIfPresent) {
    cTVArchive& a = store.archive;
    cSecureBytes copy;
    if (a.extendedKeyBlock.length() && !copy.assign(a.extendedKeyBlock.data(), a.extendedKeyBlock.length()))
        return TVA_NO_MEMORY;
    if (findPublicKeyPacket(copy, fingerprint, fingerprintLength, false)) {
        if (refuseIfPresent) return TVA_EXISTS;
        if (!findPublicKeyPacket(copy, fingerprint, fingerprintLength, true)) return TVA_BAD_STATE;
    }
    if (!copy.append(packet, length)) return TVA_NO_MEMORY;
    if (setExtendedKeyBlock(store, copy.data(), copy.length()) != 0) return ENGINE_ERROR(TVA_KEY_BLOCK_NOT_STORED);
    a.modified = true;
    return TVA_OK;
}

int removePKEncSessKey(cTVArchiveStorage& store, const uint8_t* fingerprint, int32_t length) {
    cTVArchive& a = store.archive;
    cSecureBytes copy;
    if (a.extendedKeyBlock.length() && !copy.assign(a.extendedKeyBlock.data(), a.extendedKeyBlock.length()))
        return TVA_NO_MEMORY;
    if (!findPublicKeyPacket(copy, fingerprint, length, true)) return ENGINE_ERROR(TVA_NOT_FOUND);
    if (copy.length() == 0)
        a.extendedKeyBlock.clear();
    else if (!a.extendedKeyBlock.assign(copy.data(), copy.length()))
        return TVA_NO_MEMORY;
    a.modified = true;
    return TVA_OK;
}

int writeExtendedKeyBlock(cTVArchiveStorage& store, const char* mark, int32_t length) {
    cTVArchive& a = store.archive;
    if (a.readOnly) return ENGINE_ERROR(TVA_WRITE);
    cSecureBytes copy, current, text;
    if (a.extendedKeyBlock.length() && !copy.assign(a.extendedKeyBlock.data(), a.extendedKeyBlock.length()))
        return TVA_NO_MEMORY;
    int32_t offset = 0, packetLength = 0;
    bool had = findBusiedNamePacket(copy, &offset, &packetLength, &current);
    if (!mark || length <= 0) {
        // A cleared mark is as long as the old one, so the block keeps its size.
        int32_t n = had ? std::min<int32_t>(current.length(), 100) : 0;
        if (n > 0 && !text.allocate(n)) return TVA_NO_MEMORY;
        if (n > 0) std::memset(text.data(), ' ', static_cast<size_t>(n));
    } else if (!text.assign(mark, length)) {
        return TVA_NO_MEMORY;
    }
    if (!had && text.length() == 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    if (had) {
        std::memmove(copy.data() + offset, copy.data() + offset + packetLength,
                     static_cast<size_t>(copy.length() - offset - packetLength));
        copy.resize(copy.length() - packetLength);
    }
    if (text.length() > 0) {
        cTVAKey key;
        key.sessionAlgorithm = kBusiedAlgorithm;
        key.packetAlgorithm = kBusiedAlgorithm;
        std::memcpy(key.salt, kBusiedSalt, sizeof key.salt);
        if (!key.password.setText(kBusiedPassword, -1)) return TVA_NO_MEMORY;
        if (makePasswordEncryptedSessionKeyPacket(copy, text.data(), text.length(), key) != 0)
            return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    if (copy.length() == 0)
        a.extendedKeyBlock.clear();
    else if (!a.extendedKeyBlock.assign(copy.data(), copy.length()))
        return TVA_NO_MEMORY;
    ArchiveKeys place;
    place.signature = a.signature;
    return writeExtendedAt(a.channel, place, a.extendedKeyBlock);
}
