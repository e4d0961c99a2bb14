#include "app/volumes/native/native_lifecycle_owner_protocol.h"

#include <cerrno>
#include <string_view>

#include "app/volumes/native/helper_records.h"
#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"
#include "base/values/base64.h"
#include "platform/files/write_all.h"

namespace tessarine {
namespace {

constexpr size_t kLongestOwnerIdentity = 2047;

}  // namespace

std::optional<NativeLifecycleOwnerArguments> parseNativeLifecycleOwnerArguments(
    std::span<const std::string> arguments) {
    if (arguments.size() != 3 || arguments[0] != "--retire-native-tvc") return std::nullopt;
    const std::optional<Uuid> requestID = Uuid::parse(arguments[1]);
    const std::optional<std::vector<uint8_t>> json = base64Decode(arguments[2]);
    if (!requestID || !json || json->size() > kLongestOwnerIdentity) return std::nullopt;
    try {
        SectorProbeWorkerIdentity parent = SectorProbeWorkerIdentity::decode(
            std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
        return NativeLifecycleOwnerArguments{*requestID, parent};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

StorageURL nativeLifecycleOwnerRecordURL(const Uuid& requestID, const SectorProbeWorkerIdentity& parent) {
    if (parent.owner != ::getuid() || parent.processID != ::getppid()) throw PlatformError::posix(ESTALE);
    const std::optional<SectorProbeWorkerIdentity> live = SectorProbeWorkerIdentity::forProcess(parent.processID);
    if (!live || !(*live == parent)) throw PlatformError::posix(ESTALE);
    return nativeSessionRecordURL(requestID);
}

std::vector<uint8_t> nativeLifecycleOwnerHandshake(int output, int input) {
    const std::string_view line = NativeTVCLifecycleOwner::kReadyLine;
    if (!writeAll(output, line.data(), line.size())) throw PlatformError::posix(errno);
    uint8_t byte = 0;
    for (;;) {
        const ssize_t count = ::read(input, &byte, 1);
        if (count > 0) return {byte};
        if (count == 0) return {};
        if (errno != EINTR) throw PlatformError::posix(errno);
    }
}

}  // namespace tessarine
