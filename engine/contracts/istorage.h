#pragma once

#include <cstdint>

class cProgressActor;
class iChannel;
class iFileSystem;

// An opened storage: a TVC container or a TVA archive. The storage does not
// own its channels or its progress object; whoever made them takes them back
// with detachChannels before destroying the storage.
class iStorage {
public:
    // Save-unmounts an attached file system and destroys it when that worked.
    virtual ~iStorage();

    // flags (may be none) receives bit 0 for a hidden part and bit 1 for a
    // file shorter than its data area; bits are only ever set.
    virtual int openStorage(const char* password, cProgressActor* progress, uint8_t readOnly, const uint8_t* keyBytes,
                            uint32_t keyLength, uint32_t* flags) = 0;
    virtual int createStorage(const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                              cProgressActor* progress) = 0;
    virtual int changePassword(const char* oldPassword, const char* newPassword) = 0;
    virtual int addPublicKeyUser(const uint8_t* publicKey, uint64_t length, bool failIfPresent) = 0;
    virtual int removePKEncSessKey(const uint8_t* fingerprint, uint64_t length) = 0;
    virtual bool hasExtendedBlock() = 0;
    // Hands back the main channel and, through the out arguments (each may be
    // none), the second channel and the progress object; forgets all three.
    virtual iChannel* detachChannels(iChannel** secondChannel, cProgressActor** progressOut);
    virtual int getKindCode() = 0;
    virtual int describeKeys(char* buffer, uint64_t* size) = 0;
    // A DER SEQUENCE of the public-key users; 1 with the needed size when the
    // buffer is too small.
    virtual int exportPublicKeyUsers(uint8_t* buffer, uint32_t* length) = 0;
    virtual int setBusiedName(const char* name, int64_t length) = 0;

    int32_t status = 3;  // the last opening or creation result
    iFileSystem* fileSystem = nullptr;
    iChannel* mainChannel = nullptr;
    iChannel* secondChannel = nullptr;  // key-block backup source, or none
    cProgressActor* progress = nullptr;

    // Save-unmounts the file system and destroys it when the unmount worked
    // (one with open searches or files stays); the unmount's result, 0 without one.
    int32_t dropFileSystem();

protected:
    iStorage() = default;
    iStorage(const iStorage&) = delete;
    iStorage& operator=(const iStorage&) = delete;
};
