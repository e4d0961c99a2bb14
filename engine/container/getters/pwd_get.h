#pragma once

#include <cstdint>

class iChannel;

// What a creating caller asks of a new container.
struct TVCreateParameters {
    uint32_t cipherId;
    uint32_t sectorMode;  // 0xBC000001 LRW, 0xBC000002 CBC, 0xBC000004 XTS
    uint64_t containerSize;
    char description[50];
    uint8_t salt[62];
    uint16_t reserved;
    uint32_t saltLength;
    uint16_t keyGeneratorId;  // 3 the legacy generator; other values go to the current one
    uint32_t iterations;
    uint32_t hashId;
};

constexpr uint16_t TV_DEFAULT_KEY_GENERATOR = 0xFFFF;

// The password and everything that goes with it, as the key generators take it.
// A password is present when its first byte is non-zero. The channel lists are
// the caller's: they stay alive while the record is used and are never copied.
struct TVPasswordRecord {
    static constexpr uint32_t maxTextBytes = 512;

    char text[maxTextBytes];  // UTF-8, zero-padded
    uint64_t textLength;      // at most maxTextBytes
    uint8_t derivedKey[64];
    uint8_t derivedKeyValid;
    iChannel** keyFiles;
    uint32_t keyFileCount;
    iChannel** certificates;
    uint32_t certificateCount;
    iChannel** privateKeys;
    uint32_t privateKeyCount;
};

// Where the engine asks for a password. Destruction wipes the password text,
// its length and the derived key.
class cPwdGet {
public:
    virtual ~cPwdGet();

    // 0 when the record now holds the password to try; anything else ends the
    // attempt loop with that code. Attempt 0 is the first request, 1 every
    // request after a failure.
    virtual int getPassword(uint32_t attempt) = 0;
    virtual void* getUserData();
    virtual void setUserData(void* userData);
    virtual void setKeyFiles(iChannel** list, uint32_t count);
    virtual void setCertificates(iChannel** list, uint32_t count);
    virtual void setPrivateKeys(iChannel** list, uint32_t count);

    TVCreateParameters create{};
    uint8_t storeDataBlock = 0;
    uint8_t verifySecondGetter = 0;
    TVPasswordRecord password{};
    void* userData = nullptr;  // the key-block backup source, or none
    uint8_t mainVolumeAccepted = 1;

protected:
    cPwdGet();
    cPwdGet(const cPwdGet&) = delete;
    cPwdGet& operator=(const cPwdGet&) = delete;
};

// A getter made from one password text: it offers that password once.
class cPwdGetReady : public cPwdGet {
public:
    // Keeps at most the first 512 bytes of the text (none: no password).
    explicit cPwdGetReady(const char* text);
    int getPassword(uint32_t attempt) override;
};
