#pragma once

#include <cstdint>

#include "engine/contracts/istorage.h"

class ITVHeader;
class cPwdGet;
class iTVVolume;

// A TVC container: the decoded volume, the file system mounted on it and,
// after a successful open, the header for the key operations.
class cTVContainer : public iStorage {
public:
    cTVContainer() = default;
    // Drops the file system, then the volume and the header.
    ~cTVContainer() override;

    int openStorage(const char* password, cProgressActor* progress, uint8_t readOnly, const uint8_t* keyBytes,
                    uint32_t keyLength, uint32_t* flags) override;
    int createStorage(const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                      cProgressActor* progress) override;
    int changePassword(const char* oldPassword, const char* newPassword) override;
    int addPublicKeyUser(const uint8_t* publicKey, uint64_t length, bool failIfPresent) override;
    int removePKEncSessKey(const uint8_t* fingerprint, uint64_t length) override;
    bool hasExtendedBlock() override { return true; }
    int getKindCode() override;
    int describeKeys(char* buffer, uint64_t* size) override;
    int exportPublicKeyUsers(uint8_t* buffer, uint32_t* length) override;
    int setBusiedName(const char* name, int64_t length) override;

    // The in-use mark of the container on channel: bytes written into the
    // buffer (the buffer's length up to 28, its last byte zero), 0 when no
    // mark is set, -1 when the channel holds no readable header.
    static int getBusiedName(iChannel* channel, char* buffer, int32_t length);

    iTVVolume* volume = nullptr;
    ITVHeader* header = nullptr;

    // Replaces the volume by a new empty one (read-only as asked).
    void renewVolume(bool readOnly);
    void dropVolume();
};

// Results of opening: 0 opened, 1 no memory, 2 cancelled, 3 decoding or
// mounting failed, 4 wrong password, 5 no channel, 6 no readable root.
enum ContainerOpenResult {
    kContainerOpened = 0,
    kContainerNoMemory = 1,
    kContainerCancelled = 2,
    kContainerFailed = 3,
    kContainerWrongPassword = 4,
    kContainerNoChannel = 5,
    kContainerNoRoot = 6,
};
// Creation answers 5 when the new data area could not be written.
constexpr int kContainerDataAreaUnwritable = 5;

constexpr uint32_t kStorageFlagHidden = 0x1;
constexpr uint32_t kStorageFlagShortFile = 0x2;

int openStorageWithPasswordGetter(cTVContainer* container, cPwdGet* getter, cProgressActor* progress, uint8_t readOnly,
                                  uint32_t* flags);
int createStorageFileWithPasswordGetter(cTVContainer* container, cPwdGet* getter, const uint8_t* seed,
                                        int32_t seedLength, uint64_t size, cProgressActor* progress);

int containerChangePassword(iChannel* channel, const char* oldPassword, const char* newPassword);
int containerAddPassword(iChannel* channel, const char* existingPassword, const char* newPassword);
int containerRemovePassword(iChannel* channel, const char* password);

// Writes the in-use mark (length -1: up to the terminating zero). An empty
// name clears it (0). A name of 15 bytes or more is cut at its first blank
// within the first 14 bytes, else at 14 bytes. Returns twice the UTF-16 units
// stored, or -1 when the header cannot be read, the name is not UTF-8 or
// the write fails.
int setBusiedName(iChannel* channel, const char* name, int64_t length);
