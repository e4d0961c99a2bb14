#include "tests/engine/creation/full/formatting_hooks.h"

#include <string>

namespace tessarine::creation_test {
namespace {
FormattingHooks* installedFormattingHooks = nullptr;
}

FormattingHooks::FormattingHooks() { installedFormattingHooks = this; }
FormattingHooks::~FormattingHooks() { installedFormattingHooks = nullptr; }

}  // namespace tessarine::creation_test

using tessarine::creation_test::installedFormattingHooks;

namespace {

// The initialisation verifies the image before and after the free map and
// after the copy: the copy's reads come between the second and third checks.
int32_t countingRead(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    auto* hooks = static_cast<tessarine::creation_test::FormattingHooks*>(context);
    const int32_t answer = hooks->source->read(hooks->source->context, offset, buffer, count, delivered);
    if (answer == 0 && hooks->verifications == 2) hooks->copiedBytes += *delivered;
    return answer;
}

int32_t countingVerify(void* context) {
    auto* hooks = static_cast<tessarine::creation_test::FormattingHooks*>(context);
    ++hooks->verifications;
    return hooks->source->verify(hooks->source->context);
}

}  // namespace

extern "C" {

TVMTVCResult __real_tvm_tvc_probe_initialize_filesystem(TVMTVCDisk*, const TVMTVCReadOnlyIO*, const TVMTVCOpenControl*);
TVMTVCResult __real_tvm_tvc_disk_open_key_files(int, int32_t, const uint8_t*, size_t, const int32_t*, size_t,
                                                const TVMTVCOpenControl*, TVMTVCDisk**, TVMTVCProbeInfo*);

TVMTVCResult __wrap_tvm_tvc_probe_initialize_filesystem(TVMTVCDisk* disk, const TVMTVCReadOnlyIO* source,
                                                        const TVMTVCOpenControl* control) {
    auto* hooks = installedFormattingHooks;
    if (!hooks || !source) return __real_tvm_tvc_probe_initialize_filesystem(disk, source, control);
    ++hooks->initializations;
    if (hooks->beforeInitialization) hooks->beforeInitialization(*source);
    hooks->source = source;
    hooks->verifications = 0;
    const TVMTVCReadOnlyIO counted{hooks, source->length, &countingRead, &countingVerify};
    const TVMTVCResult result = __real_tvm_tvc_probe_initialize_filesystem(disk, &counted, control);
    hooks->source = nullptr;
    return result;
}

TVMTVCResult __wrap_tvm_tvc_disk_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                                const int32_t* keyFiles, size_t keyFileCount,
                                                const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                                TVMTVCProbeInfo* info) {
    const TVMTVCResult result =
        __real_tvm_tvc_disk_open_key_files(fd, readOnly, password, length, keyFiles, keyFileCount, control, disk, info);
    if (installedFormattingHooks && installedFormattingHooks->afterDiskOpen && result.domain == 0 && info)
        installedFormattingHooks->afterDiskOpen(*info);
    return result;
}

// tessarine::attachLoopDevice(int, const std::string&, bool, bool, std::string&)
int __real__ZN9tessarine16attachLoopDeviceEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEbbRS5_(
    int, const std::string&, bool, bool, std::string&);

int __wrap__ZN9tessarine16attachLoopDeviceEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEbbRS5_(
    int fileFd, const std::string& path, bool readOnly, bool scanPartitions, std::string& device) {
    const int answer =
        __real__ZN9tessarine16attachLoopDeviceEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEbbRS5_(
            fileFd, path, readOnly, scanPartitions, device);
    if (auto* hooks = installedFormattingHooks; hooks && answer == 0) {
        hooks->attachedImages.push_back(path);
        if (hooks->afterAttach) hooks->afterAttach(device);
    }
    return answer;
}
}
