#include "engine/container/getters/pwd_get.h"

#include <cstring>

#include "engine/container/engine_status.h"
#include "engine/crypto/base/secure_memory.h"

cPwdGet::cPwdGet() { create.keyGeneratorId = TV_DEFAULT_KEY_GENERATOR; }

// The whole record goes: text, length, derived key, flag and the list fields.
// A wipe the optimiser keeps, since plain stores in a destructor may be dropped.
cPwdGet::~cPwdGet() { secure_wipe(&password, sizeof password); }

void* cPwdGet::getUserData() { return userData; }

void cPwdGet::setUserData(void* data) { userData = data; }

void cPwdGet::setKeyFiles(iChannel** list, uint32_t count) {
    password.keyFiles = list;
    password.keyFileCount = count;
}

void cPwdGet::setCertificates(iChannel** list, uint32_t count) {
    password.certificates = list;
    password.certificateCount = count;
}

void cPwdGet::setPrivateKeys(iChannel** list, uint32_t count) {
    password.privateKeys = list;
    password.privateKeyCount = count;
}

cPwdGetReady::cPwdGetReady(const char* text) {
    if (!text) return;
    size_t length = strnlen(text, TVPasswordRecord::maxTextBytes);
    std::memcpy(password.text, text, length);
    password.textLength = length;
}

int cPwdGetReady::getPassword(uint32_t attempt) { return attempt == 0 ? TV_OK : TV_WRONG_PASSWORD; }
