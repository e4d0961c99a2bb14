#include "sector/native/native_tvc_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string>

#include "base/errors/platform_error.h"
#include "base/values/uuid.h"
#include "platform/files/file_replacement.h"
#include "platform/random/random_source.h"
#include "platform/random/random_uuid.h"
#include "platform/thread/main_thread.h"
#include "sector/native/native_tvc_folder.h"

namespace tessarine::NativeTVCJournal {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

// Temporary names are version-4 UUIDs, distinct for every write: one random
// read per process (again in a forked child) makes the first, and each later
// one is that with a write counter folded into its last 56 random bits, which
// spares every journal write a call into the kernel's random source.
pthread_mutex_t nameLock = PTHREAD_MUTEX_INITIALIZER;
bool nameSeeded = false;
std::array<uint8_t, 16> nameBase{};
uint64_t namesMade = 0;

void lockNames() { pthread_mutex_lock(&nameLock); }
void unlockNames() { pthread_mutex_unlock(&nameLock); }
// The child shares the parent's state: it must make a base of its own.
void forgetNamesInChild() {
    nameSeeded = false;
    pthread_mutex_unlock(&nameLock);
}

std::string temporaryName() {
    static const bool forkAware = pthread_atfork(lockNames, unlockNames, forgetNamesInChild) == 0;
    try {
        if (!forkAware) return "." + randomUuid().text() + ".pending";
        std::array<uint8_t, 16> bytes{};
        uint64_t count = 0;
        lockNames();
        if (!nameSeeded) {
            std::array<uint8_t, 16> seed{};
            if (!randomBytes(seed.data(), seed.size())) {
                unlockNames();
                fail(EIO);
            }
            seed[6] = uint8_t((seed[6] & 0x0F) | 0x40);
            seed[8] = uint8_t((seed[8] & 0x3F) | 0x80);
            nameBase = seed;
            namesMade = 0;
            nameSeeded = true;
        }
        count = ++namesMade;
        bytes = nameBase;
        unlockNames();
        for (int i = 15; i >= 9; --i, count >>= 8) bytes[size_t(i)] ^= uint8_t(count);
        return "." + Uuid(bytes).text() + ".pending";
    } catch (const std::exception&) {
        fail(EIO);
    }
}

}  // namespace

void write(std::span<const uint8_t> data, const StorageURL& target) {
    if (MainThread::isCurrent()) fail(EDEADLK);
    if (!target.isFileURL()) fail(EINVAL);
    if (data.size() > kMaximumLength) fail(EINVAL);
    const std::string name = target.lastPathComponent();
    if (name.empty() || name == "/" || name == "." || name == "..") fail(EINVAL);

    const int folder = nativefolder::openPrivateFolder(target.deletingLastPathComponent().path());
    std::string temporary;
    try {
        temporary = temporaryName();
    } catch (...) {
        nativefolder::closeQuietly(folder);
        throw;
    }
    const int code =
        replaceFileAt(folder, name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                      {.syncFolder = true, .temporary = temporary});
    ::close(folder);
    if (code != 0) fail(code);
}

void write(std::string_view data, const StorageURL& target) {
    write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), target);
}

}  // namespace tessarine::NativeTVCJournal
