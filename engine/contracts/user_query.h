#pragma once

#include <cstdint>
#include <string>

class cProgressActor;
class cSecureBytes;

// How a long operation asks whether to stop and reports progress. This shared
// implementation is what the file, callback and SMB channels carry; a host
// that can ask the user overrides askQuestion.
class iUserQuery {
public:
    virtual ~iUserQuery() = default;

    // Where a host keeps private keys for archive recipients: forms are 1
    // (PKCS #12) and 2 (OpenPGP secret key or keyring). Each answers non-zero
    // when it delivered a key; the shared implementation has none. findKey
    // also names the key's holder when it knows one.
    virtual int findKey(const uint8_t* identifier, int32_t length, bool wantPrivate, cSecureBytes& keyData, int& form,
                        std::string& holderName);
    virtual int requestPrivateKey(const uint8_t* identifier, int32_t length, cSecureBytes& keyData, int& form);
    virtual int storeKey(const uint8_t* identifier, int32_t length, const uint8_t* keyData, int32_t keyLength, int form,
                         bool isPrivate);

    // Asks the user (message-box convention: style 36 is a yes/no question,
    // answer 6 is yes). The shared implementation has nobody to ask: 0.
    virtual int askQuestion(const char* message, const char* caption, int style);
    // Only when a stop was requested: confirms it with the user; the stop flag
    // and the answer both become "yes".
    virtual bool askStopProcess(const char* processName);
    // Progress through the progress object, when there is one; each answer
    // sets the stop flag to whether the progress object asked to cancel.
    virtual void reportPercent(uint32_t percent);
    virtual void reportStepStart(const char* text);
    virtual void reportStepEnd(const char* text);

    // The stop flag in use: the query's own, or one the creator points it at
    // (the cancelled flag of its progress object).
    void useStopFlag(uint8_t* flag) { stopFlag_ = flag ? flag : &ownStopFlag_; }
    uint8_t stopFlag() const { return *stopFlag_; }
    void setProgress(cProgressActor* progress) { progress_ = progress; }
    cProgressActor* progress() const { return progress_; }

protected:
    iUserQuery() = default;
    iUserQuery(const iUserQuery&) = delete;
    iUserQuery& operator=(const iUserQuery&) = delete;

private:
    void notifyProgress(const char* text, int32_t value, int32_t total);

    uint8_t ownStopFlag_ = 0;
    uint8_t* stopFlag_ = &ownStopFlag_;
    cProgressActor* progress_ = nullptr;
};
