// The header backup: proves the credentials against a container and hands its
// key-block backup to the caller, who stores it as a backup file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "engine/container/engine_status.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/container/volume/container_creation.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/password_operations.h"
#include "engine/crypto/container/registered_library.h"
#include "engine/interface/backup/backup_buffer_channel.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/open/bridge_channel.h"
#include "engine/interface/open/captured_files.h"
#include "engine/interface/open/open_password.h"
#include "engine/interface/open/open_progress.h"

using namespace tessarine::bridge;

namespace {

constexpr size_t kLongestPassword = 511;
constexpr int32_t kMarkBytes = 512;
constexpr off_t kHeaderBytes = 4096;

int systemError() { return errno != 0 ? errno : EIO; }

struct BackupRequest {
    int fd;
    const uint8_t* password;
    size_t length;
    const int32_t* keyFiles;
    size_t keyFileCount;
    const TVMTVCOpenControl* control;
    void* context;
    TVMTVCBackupCallback callback;
};

TVMTVCResult channelOr(const Channel& channel, TVMTVCResult otherwise) {
    return channel.lastError() != 0 ? posixResult(channel.lastError()) : otherwise;
}

// Decodes the header with the credentials and writes its backup; the source
// stays the file it was when the backup began.
TVMTVCResult backupUnderLock(const BackupRequest& request, Channel& channel, const struct stat& before) {
    if (!cipher_registered_library()) {
        static CipherCrtLib library;
        cipher_register_library(&library);
    }
    OpenProgress progress(request.control);
    if (progress.poll()) return posixResult(ECANCELED);
    CapturedFiles keyFiles;
    TVMTVCResult result = captureDescriptors(keyFiles, request.keyFiles, request.keyFileCount, &progress);
    if (failed(result)) return result;

    OpenPassword password(request.password, request.length);
    password.setKeyFiles(keyFiles.list(), keyFiles.count());
    channel.attachProgress(&progress);
    struct Detach {
        Channel& channel;
        ~Detach() { channel.attachProgress(nullptr); }
    } detach{channel};

    cMemBlockT<TVHelperContext> block;
    TVHelperContext* context = block.get();
    if (!context) throw std::bad_alloc();
    context->channel = &channel;
    context->openMode = kOpenModeDecode;
    context->passwordGetter = &password;
    context->progress = &progress;
    const int decoded = TVPasswordLoop(context, 0);
    if (progress.poll()) return posixResult(ECANCELED);
    if (decoded != TV_OK) return channelOr(channel, {2, decoded});
    if (context->volumeInfo.hidden != 0) return {3, 1};

    char mark[kMarkBytes] = {};
    const int n = storage_getBusiedName(&channel, mark, kMarkBytes);
    if (channel.lastError() != 0) return posixResult(channel.lastError());
    if (n < 0 && !(context->header && context->header->isHeaderDamaged())) return posixResult(EIO);
    if (n > 0 && mark[0] != 0) return posixResult(EBUSY);

    BackupBufferChannel output;
    const int written = TVWriteKeyBlockBackup(context, &output, kOpenModeReadWrite);
    if (progress.poll()) return posixResult(ECANCELED);
    if (output.lastError() != 0) return posixResult(output.lastError());
    if (written != TV_OK) return channelOr(channel, {2, written});
    if (output.length() == 0) return posixResult(EIO);

    result = verifyCapturedDescriptors(keyFiles);
    if (failed(result)) return result;
    struct stat after {};
    if (fstat(channel.descriptor(), &after) != 0) return posixResult(systemError());
    if (!sameFileIdentity(before, after)) return posixResult(ESTALE);
    if (channel.lastError() != 0) return posixResult(channel.lastError());

    const int32_t answer = request.callback(request.context, output.data(), output.length());
    if (answer != 0) return posixResult(answer > 0 ? answer : EIO);
    return kSuccess;
}

TVMTVCResult backupHeader(const BackupRequest& request) {
    if (int error = tvm_storage_require_read_descriptor(request.fd)) return posixResult(error);
    if (request.length == 0 || request.length > kLongestPassword || !request.password ||
        std::memchr(request.password, 0, request.length) || !request.callback || request.keyFileCount > INT32_MAX ||
        (request.keyFileCount != 0 && !request.keyFiles))
        return posixResult(EINVAL);
    const int flags = fcntl(request.fd, F_GETFL);
    if (flags < 0) return posixResult(systemError());
    struct stat before {};
    if (fstat(request.fd, &before) != 0) return posixResult(systemError());
    if ((flags & O_ACCMODE) != O_RDONLY) return posixResult(EACCES);
    if (!S_ISREG(before.st_mode) || before.st_size <= kHeaderBytes) return posixResult(EINVAL);

    const int duplicate = fcntl(request.fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return posixResult(systemError());
    Channel channel(duplicate, static_cast<uint64_t>(before.st_size));
    EngineLockGuard lock;
    if (!lock.held()) return posixResult(EIO);
    return backupUnderLock(request, channel, before);
}

}  // namespace

TVMTVCResult tvm_tvc_backup_header_credentials(int fd, const uint8_t* password, size_t length, const int32_t* keyFiles,
                                               size_t keyFileCount, const TVMTVCOpenControl* control, void* context,
                                               TVMTVCBackupCallback callback) {
    if (onMainThread()) return kMainThreadRefusal;
    return guardedCall([&] {
        return backupHeader({fd, password, length, keyFiles, keyFileCount, control, context, callback});
    });
}
