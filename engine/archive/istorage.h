#pragma once

#include <cstdint>

class iChannel;
class iFileSystem;
class cProgressActor;

// An opened storage, archive or container: its credentials, recipients and
// in-use mark, and the file system mounted on it.
class iStorage {
public:
    virtual ~iStorage() = default;
    virtual int openStorage(const char* password, cProgressActor* progress, bool readOnly) = 0;
    virtual int createStorage(const char* password, const uint8_t* keyMaterial, int32_t length) = 0;
    virtual int changePassword(const char* password, const char* newPassword) = 0;
    virtual int checkPassword(const char* password) = 0;
    virtual int addPassword(const char* unused, const char* newPassword) = 0;
    virtual int addPublicKeyUser(const uint8_t* recipient, int32_t length, bool refuseIfPresent) = 0;
    virtual int changePasswordExtended(const char* password) = 0;
    virtual int removePKEncSessKey(const uint8_t* fingerprint, int32_t length) = 0;
    virtual bool hasExtendedBlock() = 0;
    // Hands over the channels and the progress reporter and forgets them.
    virtual iChannel* getChannel(iChannel** second, cProgressActor** progress) = 0;
    virtual int getKindCode() = 0;
    // Text or DER into buffer; *length in/out. 1 when too small, -1 without a length.
    virtual int describeKeys(char* buffer, int32_t* length) = 0;
    virtual int listKeyIdentifiers(uint8_t* buffer, int32_t* length) = 0;
    virtual int setBusiedName(const char* mark, int32_t length) = 0;

    uint32_t kind = 0;
    iFileSystem* fileSystem = nullptr;
    iChannel* channel = nullptr;
    iChannel* secondChannel = nullptr;
    cProgressActor* progress = nullptr;

protected:
    iStorage() = default;
    iStorage(const iStorage&) = delete;
    iStorage& operator=(const iStorage&) = delete;
};
