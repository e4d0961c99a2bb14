#pragma once

#include <cstdint>
#include <new>

#include "engine/container/volume/tv_volume.h"
#include "engine/crypto/base/mem_block.h"
#include "engine/crypto/base/secure_bytes.h"

class ITVHeader;
class cProgressActor;
class cPwdGet;
class iChannel;

constexpr uint32_t kOpenModeDecode = 18;
constexpr uint32_t kOpenModeReadWrite = 2;

// The working record of one decoding, creation or password operation.
struct TVHelperContext {
    TVVolume volumeState;  // the volume filled when the caller gives none
    iChannel* channel;
    uint32_t openMode;  // 18 decoding for opening, 2 creation and password operations
    TVVolume* volume;   // the volume to fill
    TVVolumeInfo volumeInfo;
    ITVHeader* header;
    uint8_t headerBorrowed;  // the header belongs to another context
    cProgressActor* progress;
    cPwdGet* passwordGetter;
    cSecureBytes keyData;  // the key data block a verification unlocked
};

// Destroys the header unless borrowed, wipes the key data, clears the volume
// information. The volume state is left to clearHelperContextVolume.
void clearHelperContext(TVHelperContext* context);

// A helper context in a secure block, cleared and wiped when it goes.
template <typename T>
class cMemBlockT : public cMemBlockX {
public:
    cMemBlockT() : cMemBlockX(sizeof(T), __FILE__, __LINE__, true) {
        if (data()) new (data()) T{};
    }
    ~cMemBlockT() override;
    T* get() const noexcept { return reinterpret_cast<T*>(data()); }
};

template <>
inline cMemBlockT<TVHelperContext>::~cMemBlockT() {
    if (TVHelperContext* context = get()) {
        clearHelperContext(context);
        clearHelperContextVolume(&context->volumeState);
        context->~TVHelperContext();
    }
}
