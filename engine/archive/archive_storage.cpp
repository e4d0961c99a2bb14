/*
 * Opens, creates and closes an archive and changes the keys that unlock it. Opening and creating
 * both work on the attached channel, recover the session cipher from a key block, leave it in the
 * shared archive state and then build the cluster cache and file system on top. Closing flushes
 * and compacts through that cache before it drops it, then clears the in-use mark, cuts the file
 * and closes the channel. The operations that wrap the session key for another user need its raw
 * bytes, which creating an archive does not keep.
 */
#include "engine/archive/archive_storage.h"

#include <cstring>
#include <vector>

#include "engine/archive/archive_keys.h"
#include "engine/archive/compact.h"
#include "engine/archive/cot.h"
#include "engine/archive/key_block.h"
#include "engine/archive/key_check.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/tva_file_system.h"
#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/ciphers/symalg_registry.h"

namespace {
// Codes without a case keep their number but gain the top bit, so they cannot be taken for the
// small results 2, 4 and 7. For example, 40 comes out as 0x80000028, a negative int.
int mapKeySearch(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case 34:
            return 2;
        case 51:
            return 4;
        case 55:
            return 7;
        default:
            return static_cast<int>(static_cast<uint32_t>(rc) | 0x80000000u);
    }
}

// Differs from the key search mapping in having no case for 55, which comes out here as
// 0x80000037.
int mapTableRead(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case 34:
            return 2;
        case 51:
            return 4;
        default:
            return static_cast<int>(static_cast<uint32_t>(rc) | 0x80000000u);
    }
}

// An archive without an in-use mark has none to clear.
int clearInUseMark(cTVArchiveStorage& store) {
    int rc = writeExtendedKeyBlock(store, nullptr, 0);
    return rc == TVA_NOT_FOUND ? TVA_OK : rc;
}

// Callers may ask twice: a null or short buffer is left untouched and gives 1 with the needed size
// in length, and a second call with that much room copies. The text "abc" with its terminator
// needs 4. Length is a template parameter because callers hold it in 32 or 64 bits.
template <typename Length>
int copyOut(const std::string& text, void* buffer, Length* length, bool withTerminator) {
    if (!length) return -1;
    auto needed = static_cast<Length>(text.size() + (withTerminator ? 1 : 0));
    if (!buffer || *length < needed) {
        *length = needed;
        return 1;
    }
    std::memcpy(buffer, text.data(), text.size());
    if (withTerminator) static_cast<char*>(buffer)[text.size()] = 0;
    *length = needed;
    return 0;
}
}  // namespace

cTVArchiveStorage::cTVArchiveStorage(iUserQuery* query) : keyQuery(query) { archive.userQuery = query; }

// The file system is unmounted while the archive it closes still exists.
cTVArchiveStorage::~cTVArchiveStorage() {
    dropFileSystem();
    // A close that reported a failure has still released the archive: the
    // second unmount finds nothing left to do and lets the file system go.
    if (fileSystem && fileSystem->openDirectoryCount + fileSystem->openFileCount == 0) dropFileSystem();
}

void cTVArchiveStorage::attachChannel(iChannel* ch) {
    mainChannel = ch;
    archive.channel = ch;
}

void cTVArchiveStorage::attachFileSystem() {
    // The old file system goes first, since its closing still works through the old cache, which
    // the next line replaces.
    dropFileSystem();
    cache = std::make_unique<cClusterCache>(archive, archive.userQuery);
    fileSystem = new cTVAFileSystem(*this);
}

int cTVArchiveStorage::openStorage(const char* password, cProgressActor* reporter, uint8_t readOnly, const uint8_t*,
                                   uint32_t, uint32_t*) {
    status = openArchive(password, reporter, readOnly != 0);
    return status;
}

// The keys come first, then the table, and the file system only when both were read, so a failing
// step returns before anything is mounted on a half-read archive.
int cTVArchiveStorage::openArchive(const char* password, cProgressActor* reporter, bool readOnly) {
    iChannel* channel = mainChannel;
    archive.channel = channel;  // the storage layer attaches the main channel itself
    if (!channel) return ENGINE_ERROR(3);
    if (reporter) progress = reporter;
    archive.readOnly = readOnly;
    ArchiveKeys keys;
    int rc = readArchiveKeys(channel, keys);
    if (rc) return mapKeySearch(ENGINE_ERROR(rc));
    // The signature has to be in place before the key search, which is handed its address below.
    archive.signature = keys.signature;
    archive.extendedKeyBlock.clear();
    if (keys.extended.length()) archive.extendedKeyBlock.assign(keys.extended.data(), keys.extended.length());
    cSymAlg* cipher = nullptr;
    cSecureBytes key;
    uint8_t algorithm = 0;
    rc = extractSessionKey(keyQuery, &cipher, keys.main.data(), keys.main.length(), password, &archive.signature,
                           &algorithm, &key, false, true, nullptr, nullptr);
    // The main block is tried first; the extended block gets its turn only when the password does
    // not open the main one.
    if (rc != 0 && archive.extendedKeyBlock.length() > 0) {
        int second =
            extractSessionKey(keyQuery, &cipher, archive.extendedKeyBlock.data(), archive.extendedKeyBlock.length(),
                              password, &archive.signature, &algorithm, &key, false, true, nullptr, nullptr);
        // With these three results the extended block is dropped and the main block's error
        // stands. Any other result, success included, replaces that error. hasExtendedBlock is
        // called just for the mismatch warning it may log, so it has to run before the block is
        // cleared.
        if (second == 39 || second == 40 || second == 41) {
            hasExtendedBlock();
            archive.extendedKeyBlock.clear();
        } else {
            rc = second;
        }
    }
    if (rc) return mapKeySearch(ENGINE_ERROR(rc));
    // Only the algorithm number and the key bytes go on to the archive, so the cipher object found
    // by the search is given up here.
    symalg_release(cipher);
    if ((rc = archive.setSessionKey(algorithm, key.data(), key.length()))) return mapKeySearch(ENGINE_ERROR(rc));
    if ((rc = ReadCOTEx(archive))) return mapTableRead(ENGINE_ERROR(rc));
    attachFileSystem();
    return 0;
}

// The table must have room for cluster 0 before its entry is set. The root starts as a chain of
// one cluster with no stored bytes yet; its block goes into the cache and reaches the channel with
// the caller's flush.
int cTVArchiveStorage::createRootDirectory() {
    if (!ensureClusterTableSize(0)) return ENGINE_ERROR(TVA_NO_MEMORY);
    archive.table[0] = COTEntry{COTEntry::kLast, 0, 0};
    // The root's header unit: never listed, no body.
    static const uint8_t kHeader[tva_unit::kMinLength] = {48, 0, 0,    0,    2, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 8,   0,
                                                          0,  0, 0x99, 0x19, 0, 0,    8,    0,    0,    0,    0x13};
    cDirectoryBlock block;
    block.number = 0;
    if (!block.data.assign(kHeader, sizeof kHeader)) return ENGINE_ERROR(TVA_NO_MEMORY);
    return writeClusterBlock(block, tvaCacheDirectory, false);
}

int cTVArchiveStorage::createStorage(const char* password, const uint8_t* keyMaterial, int32_t length, uint64_t,
                                     cProgressActor* reporter) {
    if (reporter) progress = reporter;
    status = createArchive(password, keyMaterial, length);
    return status;
}

// Everything concerning keys is settled in memory before the channel is opened for writing, so a
// refused password or key block leaves the existing file contents as they were.
int cTVArchiveStorage::createArchive(const char* password, const uint8_t* keyMaterial, int32_t length) {
    iChannel* channel = mainChannel;
    archive.channel = channel;
    cTVAKey key;
    if (!key.password.setText(password ? password : "", -1)) return TVA_NO_MEMORY;
    cSecureBytes keyBlock, sessionKey;
    if (int rc = prepareKeyBlock(key, keyMaterial, length, keyBlock, sessionKey)) return rc;
    EYE_CATCH_BLOCK& s = archive.signature;
    std::memset(s.bytes, 0, sizeof s.bytes);
    std::memcpy(s.bytes, getArchiveEyeCatch(), 16);
    s.setVersion(2);
    s.setSizeMarker(1);
    s.setKeyBlockOffset(EYE_CATCH_BLOCK::kSize);
    s.setSizeField(EYE_CATCH_BLOCK::kSize);
    // The header is the signature followed directly by the key block: a key block of 100 bytes
    // gives kSize + 100.
    s.setHeaderSize(EYE_CATCH_BLOCK::kSize + static_cast<uint32_t>(keyBlock.length()));
    cSymAlg* cipher = nullptr;
    uint8_t algorithm = 0;
    // Opening the block just built yields the session cipher and shows that the password really
    // unlocks it. No signature is passed, because its key check is computed only further down.
    if (int rc = extractSessionKey(keyQuery, &cipher, keyBlock.data(), keyBlock.length(), key.password.text(), nullptr,
                                   &algorithm, nullptr, false, true, nullptr, nullptr))
        return rc;
    // The key bytes are not kept: operations that need them wait for a reopen.
    symalg_release(archive.sessionCipher);
    // The archive takes over the cipher obtained above, so unlike in openArchive it is not
    // released here.
    archive.sessionCipher = cipher;
    archive.sessionAlgorithm = algorithm;
    archive.sessionKey.clear();
    int32_t blockSize = symalg_block_size(cipher);
    // The signature records at least 8: a cipher with blocks of 1 is entered as 8, one with blocks
    // of 16 as 16.
    s.setBlockSize(static_cast<uint8_t>(blockSize < 8 ? 8 : blockSize));
    // The check is computed over the signature once its other fields are set, and has to precede
    // the write below.
    if (int rc = computeKeyCheck(cipher, s, false)) return rc;
    if (!channel || !channel->open(2)) return ENGINE_ERROR(TVA_NOT_WRITABLE);
    if (channel->writeBytesAt(s.bytes, EYE_CATCH_BLOCK::kSize, 0) != EYE_CATCH_BLOCK::kSize ||
        channel->writeBytesAt(keyBlock.data(), static_cast<uint64_t>(keyBlock.length()), EYE_CATCH_BLOCK::kSize) !=
            keyBlock.length())
        return ENGINE_ERROR(TVA_WRITE);
    archive.readOnly = false;
    attachFileSystem();
    if (int rc = createRootDirectory()) return ENGINE_ERROR(rc);
    // The root directory exists only in the cache until this flush; the sync after it would
    // otherwise cover just the signature and key block.
    if (int rc = cache->flushAll(nullptr, 0)) return rc;
    return channel->sync() == 0 ? 0 : ENGINE_ERROR(TVA_WRITE);
}

// Runs its steps to the end even after a failure, so the cache and channel are let go in every
// case, and reports the first error noted.
int cTVArchiveStorage::closeArchive() {
    iChannel* channel = mainChannel;
    // The cache doubles as the sign of an open archive: it is reset below, so a second call
    // returns 0 without touching the channel.
    if (!cache || !channel) return 0;
    int result = TVA_OK;
    auto note = [&result](int rc) {
        if (rc != TVA_OK && result == TVA_OK) result = rc;
    };
    // Compaction clears the modified flag; the close still ends as for a changed archive.
    const bool modified = archive.modified;
    // After a failed update the file may end in the only complete copy of the
    // table (copy B of the update): nothing more is written, the package is
    // neither compacted nor cut, and the close reports the failure.
    if (!archive.updateBroken) {
        if (modified && !archive.readOnly) {
            note(cache->flushAll(nullptr, 0));
            // Compaction moves stored clusters, so it starts only when every cached change has
            // been written without error.
            if (result == TVA_OK) note(Compact(*this));
        }
        // Picks up what compaction left in the cache, and is the only flush for an unmodified or
        // read-only archive.
        note(cache->flushAll(nullptr, 0));
    }
    cache.reset();
    if (!archive.readOnly) {
        if (archive.updateBroken) {
            note(ENGINE_ERROR(TVA_WRITE));
        } else if (!modified) {
            // An unchanged archive is written to only if the file itself holds an extended block;
            // the stored keys are read again to find that out.
            ArchiveKeys keys;
            if (readArchiveKeys(channel, keys) == 0 && keys.extended.length() > 0) note(clearInUseMark(*this));
        } else {
            note(clearInUseMark(*this));
            // The file ends after header, data, table and extended block: a data start of 1000
            // with 5000 bytes of data, 300 of table and 100 of extended block gives 6400, and
            // whatever lies beyond is cut off.
            uint64_t end = archive.signature.dataStart() + archive.signature.dataSize() + archive.signature.cotSize() +
                           static_cast<uint64_t>(archive.extendedKeyBlock.length());
            // The broken state is tested again because clearing the mark has written to the
            // archive since the first test, and a cut could then remove the only complete table.
            if (!archive.updateBroken && channel->truncate(end) != static_cast<int64_t>(end))
                note(ENGINE_ERROR(TVA_WRITE));
        }
        if (channel->sync() != 0) note(ENGINE_ERROR(TVA_WRITE));
    }
    channel->close();
    return result;
}

iChannel* cTVArchiveStorage::detachChannels(iChannel** second, cProgressActor** reporter) {
    iChannel* result = iStorage::detachChannels(second, reporter);
    // The archive holds its own copy of the channel pointer, which must go together with the base
    // class's, or it would keep using a channel now owned by the caller. The progress actor is
    // handed out too, so the query lets go of it.
    archive.channel = nullptr;
    if (archive.userQuery) archive.userQuery->setProgress(nullptr);
    return result;
}

int cTVArchiveStorage::getKindCode() { return archive.sessionAlgorithm; }

// The flag in the signature decides the result. A stored block that disagrees with it is only
// logged: a set flag with an empty block still gives true.
bool cTVArchiveStorage::hasExtendedBlock() {
    bool bit = (archive.signature.flags() & 1) != 0;
    if (bit && archive.extendedKeyBlock.length() == 0) ENGINE_LOG_WARNING("Extended key is zero!");
    if (!bit && archive.extendedKeyBlock.length() != 0) ENGINE_LOG_WARNING("Extended key is NOT zero!");
    return bit;
}

int cTVArchiveStorage::checkPassword(const char* password) {
    return ::checkPassword(mainChannel, archive.userQuery, password, nullptr);
}

// The first check accepts a password from either key block. Trying the main block alone then tells
// which one it belongs to, and the change is made there.
int cTVArchiveStorage::changePassword(const char* password, const char* newPassword) {
    if (checkPassword(password) != 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(mainChannel, keys)) return rc;
    cSymAlg* cipher = nullptr;
    int rc = extractSessionKey(keyQuery, &cipher, keys.main.data(), keys.main.length(), password, nullptr, nullptr,
                               nullptr, false, true, nullptr, nullptr);
    // Only the result of the search matters here, not the cipher it produced.
    symalg_release(cipher);
    if (rc != 0) return ::changePasswordExtended(*this, password, newPassword);
    rc = ::changePassword(mainChannel, password, newPassword);
    if (rc == 0) {
        // The change was made through the channel, behind the archive state's back. Without this
        // fresh copy a later writeSig would put the old signature back.
        ArchiveKeys now;
        if (readArchiveKeys(mainChannel, now) == 0) archive.signature = now.signature;
    }
    return rc;
}

// The new password gets its own packet around the same session key, so the data is not enciphered
// again and the existing passwords keep working. The first argument is not used.
int cTVArchiveStorage::addPassword(const char*, const char* newPassword) {
    if (checkPassword(newPassword) == 0) return TVA_EXISTS;
    // This is the state after createArchive, which clears the key bytes; the archive has to be
    // reopened first.
    if (archive.sessionKey.length() == 0) return TVA_BAD_STATE;
    cTVAKey key;
    key.sessionAlgorithm = archive.sessionAlgorithm;
    key.packetAlgorithm = archive.sessionAlgorithm;
    if (!key.password.setText(newPassword, -1)) return TVA_NO_MEMORY;
    cSecureBytes block;
    if (makePasswordEncryptedSessionKeyPacket(block, archive.sessionKey.data(), archive.sessionKey.length(), key) != 0)
        return TVA_NO_MEMORY;
    // The new packet goes in front of the ones already there: 80 new bytes and 120 old ones make a
    // block of 200.
    if (archive.extendedKeyBlock.length() &&
        !block.append(archive.extendedKeyBlock.data(), archive.extendedKeyBlock.length()))
        return TVA_NO_MEMORY;
    if (setExtendedKeyBlock(*this, block.data(), block.length()) != 0) return ENGINE_ERROR(TVA_KEY_BLOCK_NOT_STORED);
    // The new password is tried against what was stored, so success means it opens the archive.
    if (checkPassword(newPassword) != 0) return ENGINE_ERROR(TVA_KEY_BLOCK_NOT_STORED);
    archive.modified = true;
    return 0;
}

int cTVArchiveStorage::addPublicKeyUser(const uint8_t* recipient, uint64_t length, bool refuseIfPresent) {
    if (archive.sessionKey.length() == 0) return TVA_BAD_STATE;
    // The packet functions take 32-bit lengths, so a larger one is turned away before the cast
    // could change it.
    if (length > INT32_MAX) return TVA_INCONSISTENT;
    cSecureBytes packet;
    std::vector<uint8_t> fingerprint;
    if (int rc = makePublicKeyEncryptedSessionKeyPacket(packet, archive.sessionAlgorithm, archive.sessionKey.data(),
                                                        archive.sessionKey.length(), recipient,
                                                        static_cast<int32_t>(length), 0, &fingerprint))
        return rc;
    return addPKEncSessKey(*this, packet.data(), packet.length(), fingerprint.data(),
                           static_cast<int32_t>(fingerprint.size()), refuseIfPresent);
}

int cTVArchiveStorage::changePasswordExtended(const char* password) {
    if (checkPassword(password) != 0) return ENGINE_ERROR(TVA_NOT_FOUND);
    return ::changePasswordExtended(*this, password, nullptr);
}

int cTVArchiveStorage::removePKEncSessKey(const uint8_t* fingerprint, uint64_t length) {
    if (length > INT32_MAX) return TVA_NOT_FOUND;
    return ::removePKEncSessKey(*this, fingerprint, static_cast<int32_t>(length));
}

// If the main block cannot be described, the extended one is skipped, but the text gathered so far
// is still returned. The length counts the terminator.
int cTVArchiveStorage::describeKeys(char* buffer, uint64_t* length) {
    if (!length) return -1;
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(mainChannel, keys)) return rc;
    std::string text;
    int rc = describeKeyBlock(keyQuery, keys.main.data(), keys.main.length(), &text, nullptr);
    if (rc == 0 && archive.extendedKeyBlock.length() > 0)
        describeKeyBlock(keyQuery, archive.extendedKeyBlock.data(), archive.extendedKeyBlock.length(), &text, nullptr);
    return copyOut(text, buffer, length, true);
}

int cTVArchiveStorage::exportPublicKeyUsers(uint8_t* buffer, uint32_t* length) {
    if (!length) return -1;
    ArchiveKeys keys;
    if (int rc = readArchiveKeys(mainChannel, keys)) return rc;
    std::string items;
    describeKeyBlock(keyQuery, keys.main.data(), keys.main.length(), nullptr, &items);
    if (archive.extendedKeyBlock.length() > 0)
        describeKeyBlock(keyQuery, archive.extendedKeyBlock.data(), archive.extendedKeyBlock.length(), nullptr, &items);
    uint8_t head[8];
    // The items are gathered first because the DER SEQUENCE header carries their total length: 40
    // bytes of items get the header 30 28, so 42 bytes are returned.
    uint32_t h = asn1_write_tag_length(static_cast<uint32_t>(items.size()), 0x30, head);
    return copyOut(std::string(reinterpret_cast<char*>(head), h) + items, buffer, length, false);
}

int cTVArchiveStorage::setBusiedName(const char* mark, int64_t length) {
    if (length > INT32_MAX) return TVA_WRITE;
    return writeExtendedKeyBlock(*this, mark, static_cast<int32_t>(length));
}

// The block is stored first, then the key check is computed and the signature written last. A
// failure in a later step does not undo the earlier ones, so the archive stays marked as modified.
bool cTVArchiveStorage::replaceExtendedKeyBlock(const uint8_t* block, int32_t length) {
    if (setExtendedKeyBlock(*this, block, length) != 0) return false;
    archive.modified = true;
    if (computeKeyCheck(archive.sessionCipher, archive.signature, false) != 0) return false;
    return writeSig(archive, nullptr) == 0;
}
