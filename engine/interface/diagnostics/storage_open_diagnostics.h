#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/values/uuid.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/errors/ntfs_open_failure.h"

namespace tessarine {

class StreamBackingBox;

// The structured lines of storage opens, in the unified log of the engine
// ("com.ombrix.tessarinemount.engine", category "tvc-open"). Lines carry
// stage names, codes, classes and request identifiers; never a path, a name,
// a password or an error's free text.
class StorageOpenDiagnostics {
public:
    enum class Stage { nativeOpen, filePreflight, uiFailure, busyMarkRead, busyMarkWrite };
    enum class Presentation { invalidPassword, other };

    static std::string_view rawValue(Stage stage) noexcept;
    static std::string_view rawValue(Presentation presentation) noexcept;
    static std::optional<Stage> stageFromRawValue(std::string_view text) noexcept;
    static std::optional<Presentation> presentationFromRawValue(std::string_view text) noexcept;

    // The log sink. Off the main thread the line is written at once; the main
    // thread hands it to the utility queue and does not wait.
    static void emit(std::string line, bool isError) noexcept;

    // The failure record of any error, written at error level.
    static void record(Stage stage, const std::exception& error, std::optional<Presentation> presentation);
    static std::string failureLine(Stage stage, const std::exception& error, std::optional<Presentation> presentation);

    static void recordNTFSInspection(const TVMNTFSInspection& inspection, const Uuid& requestID);
    static void imageAttachment(const Uuid& requestID, int32_t status, bool readOnly,
                                std::optional<int64_t> matchingImages);
    // An NTFS journal of version 2.0 stands in the way of writing.
    static bool needsNTFSWriteRecovery(const std::exception& error) noexcept;

    // After a bridge file open: the NTFS failure this thread recorded, when
    // the bridge itself succeeded and the failure is classified.
    static std::optional<NTFSOpenFailure> takeNTFSOpenFailure(int32_t sdkReturn, TVMTVCResult bridgeResult);

    // Storage opens through the storage API under the engine-wide lock, with
    // their begin and end lines. Answer the engine's result (a handle when not
    // negative); throw the NTFSOpenFailure of a volume the NTFS checks
    // rejected, and refuse (EINVAL) a password holding U+0000.
    static int32_t tracedDescriptorOpen(bool readOnly, int descriptor, std::string_view password, bool engineReadOnly);
    static int32_t tracedCallbackOpen(bool readOnly, StreamBackingBox& context, std::string_view password,
                                      bool engineReadOnly);

    static void recordProbe(int32_t sdkReturn);
    static void recordBusyMarkBridgeFailure(bool write, TVMTVCResult result);
    static void recordBusyMarkEngineFailure(int32_t sdkReturn, bool write);
    static std::string transferFailureLine(std::string_view operation, int32_t sdkReturn, int32_t ioErrno);
};

}  // namespace tessarine
