/*
 * Intercepts four hidden-part engine calls through the linker's wrap option, which sends calls for
 * a symbol to its __wrap_ function and binds the __real_ name to the original. Each wrapper first
 * looks at one global pointer to the installed fake. When it is null, the arguments go on to the
 * real engine unchanged. Otherwise the wrapper stores a record of the call in the fake and returns
 * the scripted answer. The pointer has no lock, so installing or removing a fake must not overlap
 * with engine calls on other threads.
 */
#include "tests/engine/creation/full/fake_hidden_engine.h"

#include <sys/stat.h>

namespace tessarine::creation_test {
namespace {
// Not an owner: the fake lives in the test, and its constructor and destructor set and clear this
// pointer.
FakeHiddenEngine* installedHiddenEngine = nullptr;
}

// One fake may be alive at a time. A second one would take over the pointer, and destroying either
// of them clears it for both.
FakeHiddenEngine::FakeHiddenEngine() { installedHiddenEngine = this; }
// From here on the wrappers reach the real engine again, so a later test in the same executable is
// not answered by a fake that is gone.
FakeHiddenEngine::~FakeHiddenEngine() { installedHiddenEngine = nullptr; }

}  // namespace tessarine::creation_test

using tessarine::creation_test::HiddenEngineCall;
using tessarine::creation_test::installedHiddenEngine;

namespace {

// Builds the part of the record that the four calls share. Password bytes are copied into strings
// because the credentials are only borrowed for the call, while the test reads the record
// afterwards. For named "a" and "b" and one protecting "c" the passwords are a, b, c and
// protectingCount is 1, so the protected ones start at index size minus count. Keys and control
// are noted only as given or not.
HiddenEngineCall recordedCall(const char* function, std::initializer_list<const TVMTVCBorrowedCredential*> named,
                              const TVMTVCBorrowedCredential* protecting, size_t protectingCount,
                              const TVMTVCPrivateKeyFiles* keys, const TVMTVCOpenControl* control) {
    HiddenEngineCall call;
    call.function = function;
    // The length comes from the record and not from a terminator, so a password with a zero byte
    // in it is kept whole.
    auto text = [](const TVMTVCBorrowedCredential& record) {
        return std::string(reinterpret_cast<const char*>(record.password), size_t(record.length));
    };
    // Named records are dereferenced unconditionally and must not be null. The protecting array is
    // read only up to its count, so null with a count of 0 is fine.
    for (const TVMTVCBorrowedCredential* record : named) call.passwords.push_back(text(*record));
    for (size_t at = 0; at < protectingCount; ++at) call.passwords.push_back(text(protecting[at]));
    call.protectingCount = protectingCount;
    call.protectingKeysGiven = keys != nullptr;
    call.controlGiven = control != nullptr;
    return call;
}

}  // namespace

extern "C" {

// The linker supplies these four names. They stand inside extern "C" so that they are not mangled,
// and their parameter lists have to match the engine header because the compiler has nothing to
// compare them with.
TVMTVCResult __real_tvm_tvc_hidden_create_public_keys(int, const TVMTVCBorrowedCredential*,
                                                      const TVMTVCBorrowedCredential*, const TVMTVCBorrowedCredential*,
                                                      size_t, uint64_t, const uint8_t*, size_t, const TVMTVCReadOnlyIO*,
                                                      int, const int32_t*, size_t, const TVMTVCPrivateKeyFiles*,
                                                      const TVMTVCOpenControl*, TVMTVCHiddenCreationInfo*);
TVMTVCResult __real_tvm_tvc_hidden_creation_info_certificates(int, const TVMTVCBorrowedCredential*,
                                                              const TVMTVCBorrowedCredential*, size_t,
                                                              const TVMTVCPrivateKeyFiles*, const TVMTVCOpenControl*,
                                                              TVMTVCHiddenCreationInfo*);
TVMTVCResult __real_tvm_tvc_add_main_password_protected_certificates(int, const TVMTVCBorrowedCredential*,
                                                                     const TVMTVCBorrowedCredential*,
                                                                     const TVMTVCBorrowedCredential*, size_t,
                                                                     const TVMTVCPrivateKeyFiles*,
                                                                     const TVMTVCOpenControl*);
TVMTVCResult __real_tvm_tvc_add_hidden_password_certificates(int, const TVMTVCBorrowedCredential*,
                                                             const TVMTVCBorrowedCredential*,
                                                             const TVMTVCBorrowedCredential*,
                                                             const TVMTVCBorrowedCredential*, size_t,
                                                             const TVMTVCPrivateKeyFiles*, const TVMTVCOpenControl*);

// Records first, then runs the hook, then fills the info and answers. The hook can therefore
// already find its own call at the end of the fake's list, and the record survives if the hook
// throws.
TVMTVCResult __wrap_tvm_tvc_hidden_create_public_keys(
    int fd, const TVMTVCBorrowedCredential* main, const TVMTVCBorrowedCredential* added,
    const TVMTVCBorrowedCredential* protecting, size_t protectingCount, uint64_t size, const uint8_t* random,
    size_t randomCount, const TVMTVCReadOnlyIO* image, int scratchFd, const int32_t* publicKeys, size_t publicKeyCount,
    const TVMTVCPrivateKeyFiles* keys, const TVMTVCOpenControl* control, TVMTVCHiddenCreationInfo* info) {
    if (!installedHiddenEngine)
        return __real_tvm_tvc_hidden_create_public_keys(fd, main, added, protecting, protectingCount, size, random,
                                                        randomCount, image, scratchFd, publicKeys, publicKeyCount, keys,
                                                        control, info);
    HiddenEngineCall call = recordedCall("create", {main, added}, protecting, protectingCount, keys, control);
    call.size = size;
    // A count that came without a buffer is recorded as 0, so a nonzero value means that random
    // bytes were really passed.
    call.randomCount = random ? randomCount : 0;
    call.imageGiven = image != nullptr;
    // Length 0 can mean no image or an empty one; imageGiven tells the two apart.
    call.imageLength = image ? image->length : 0;
    call.scratchFd = scratchFd;
    struct stat status {};
    // A link count of 0 means that the open file has no name in a folder. It is tested during the
    // call, because the caller may close the descriptor before the test looks at the record. A
    // descriptor of -1 skips fstat and gives false.
    call.scratchWasNameless = scratchFd >= 0 && fstat(scratchFd, &status) == 0 && status.st_nlink == 0;
    // Only the number of public keys is kept, not their values.
    call.publicKeyCount = publicKeyCount;
    installedHiddenEngine->calls.push_back(call);
    // The hook gets the caller's own image and control, so it can read the image or act on the
    // control while the creation is under way. The info is filled afterwards whatever the scripted
    // answer is, failures included.
    if (installedHiddenEngine->duringCreation) installedHiddenEngine->duringCreation(image, control);
    *info = installedHiddenEngine->filled;
    return installedHiddenEngine->answer;
}

// Shares the hook, the info and the answer with the create call, so a test that scripts both has
// to change them between the calls or accept the same ones.
TVMTVCResult __wrap_tvm_tvc_hidden_creation_info_certificates(int fd, const TVMTVCBorrowedCredential* main,
                                                              const TVMTVCBorrowedCredential* protecting,
                                                              size_t protectingCount, const TVMTVCPrivateKeyFiles* keys,
                                                              const TVMTVCOpenControl* control,
                                                              TVMTVCHiddenCreationInfo* info) {
    if (!installedHiddenEngine)
        return __real_tvm_tvc_hidden_creation_info_certificates(fd, main, protecting, protectingCount, keys, control,
                                                                info);
    // Size, image, scratch and public key members keep their defaults, since this call has no such
    // arguments.
    installedHiddenEngine->calls.push_back(recordedCall("inspect", {main}, protecting, protectingCount, keys, control));
    // There is no image in this call, so a hook used here must accept null for it.
    if (installedHiddenEngine->duringCreation) installedHiddenEngine->duringCreation(nullptr, control);
    *info = installedHiddenEngine->filled;
    return installedHiddenEngine->answer;
}

// Returns no info and does not run the hook; the record and the answer are all that a test can
// use. Passwords are stored as main, added, then the protecting ones.
TVMTVCResult __wrap_tvm_tvc_add_main_password_protected_certificates(int fd, const TVMTVCBorrowedCredential* main,
                                                                     const TVMTVCBorrowedCredential* added,
                                                                     const TVMTVCBorrowedCredential* protecting,
                                                                     size_t protectingCount,
                                                                     const TVMTVCPrivateKeyFiles* keys,
                                                                     const TVMTVCOpenControl* control) {
    if (!installedHiddenEngine)
        return __real_tvm_tvc_add_main_password_protected_certificates(fd, main, added, protecting, protectingCount,
                                                                       keys, control);
    installedHiddenEngine->calls.push_back(
        recordedCall("addMainPassword", {main, added}, protecting, protectingCount, keys, control));
    return installedHiddenEngine->answer;
}

// Three named records come first, main, hidden and added, so the protecting passwords start at
// index 3 here and not at 2 as in the main-password call.
TVMTVCResult __wrap_tvm_tvc_add_hidden_password_certificates(int fd, const TVMTVCBorrowedCredential* main,
                                                             const TVMTVCBorrowedCredential* hidden,
                                                             const TVMTVCBorrowedCredential* added,
                                                             const TVMTVCBorrowedCredential* protecting,
                                                             size_t protectingCount, const TVMTVCPrivateKeyFiles* keys,
                                                             const TVMTVCOpenControl* control) {
    if (!installedHiddenEngine)
        return __real_tvm_tvc_add_hidden_password_certificates(fd, main, hidden, added, protecting, protectingCount,
                                                               keys, control);
    installedHiddenEngine->calls.push_back(
        recordedCall("addPassword", {main, hidden, added}, protecting, protectingCount, keys, control));
    return installedHiddenEngine->answer;
}
}
