#pragma once

#include <cstdint>

// Receives progress texts and stage events and carries the cancel flag that
// long operations poll.
class cProgressActor {
public:
    // A bare progress step; false when the operation is to stop.
    virtual bool step(bool flag) = 0;
    virtual bool beginStage(const char* text, uint64_t w1 = 0, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) = 0;
    virtual bool endStage(const char* text, uint64_t w1 = 0, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) = 0;
    virtual ~cProgressActor() = default;
    // Non-zero asks to cancel. The engine sends ("Verifying password", 0, 0),
    // ("Invalid password", 1, 0), ("Password accepted", 1, 0) and percentages
    // as (text, percent, 100).
    virtual int32_t notify(const char* text, int32_t value, int32_t total) = 0;
    // Two figures the encrypted-header search announces before it starts
    // (6624, 41668); what they mean is up to the receiver. No effect here.
    virtual void reserved6(uint64_t, uint64_t) {}
    virtual void cancel() { cancelled = 1; }

    uint8_t cancelled = 0;

protected:
    cProgressActor() = default;
    cProgressActor(const cProgressActor&) = delete;
    cProgressActor& operator=(const cProgressActor&) = delete;
};

// A stop check for the key derivations of an operation (KdfStopScope): a
// bare step that answers false stops them and marks the actor cancelled.
bool progressStopCheck(void* progress);

// The host's progress callbacks, as the storage API receives them.
struct StorageProgressCallbacks {
    void* userData;
    int32_t (*notify)(void* userData, const char* text, int32_t value, int32_t total);
    int32_t (*beginStage)(void* userData, const char* text, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4);
    int32_t (*endStage)(void* userData, const char* text, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4);
};
static_assert(sizeof(StorageProgressCallbacks) == 32);

// Forwards progress to the host's callbacks; a missing callback means the work
// goes on.
class cCallbackProgress : public cProgressActor {
public:
    explicit cCallbackProgress(const StorageProgressCallbacks* callbacks);

    bool step(bool flag) override;
    bool beginStage(const char* text, uint64_t w1 = 0, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) override;
    bool endStage(const char* text, uint64_t w1 = 0, uint64_t w2 = 0, uint64_t w3 = 0, uint64_t w4 = 0) override;
    int32_t notify(const char* text, int32_t value, int32_t total) override;

private:
    StorageProgressCallbacks host_{};
};
