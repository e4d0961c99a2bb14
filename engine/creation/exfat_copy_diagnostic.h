#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "engine/creation/storage_creation_copy_injection.h"
#include "engine/creation/storage_creation_file.h"
#include "engine/creation/storage_creation_ownership.h"

namespace tessarine {

class StorageCreationControl;
class StorageSession;

// Proves on a real exFAT volume that an interrupted publication copy is
// cleaned up completely: a small storage is created in a fresh run directory
// under the root, its copy fails (EIO) or is cancelled right after the first
// chunk, and what is left is counted into a report.
struct ExFATCopyDiagnostic {
    using Mode = ExFATCopyDiagnosticMode;
    enum class Format { tva, tvc };

    class Failure final : public ErrorOf<Failure> {
    public:
        enum class Kind { invalidRoot, notExFAT, backgroundRequired, changed };
        explicit Failure(Kind kind) : kind(kind) {}
        Kind kind;
        std::string errorDomain() const override { return "TessarineEngine.ExFATCopyDiagnostic.Failure"; }
        int errorCode() const override { return static_cast<int>(kind); }
        std::string description() const override;
    };

    struct Report {
        Mode mode = Mode::error;
        Format format = Format::tva;
        std::string runDirectory;
        bool injected = false;
        uint64_t bytesCopied = 0;
        uint64_t totalBytes = 0;
        bool cancellationRequested = false;
        std::optional<std::string> origin;
        std::optional<int32_t> originPOSIXCode;
        bool cleanupAttempted = false;
        bool cleanupSucceeded = false;
        std::optional<int32_t> cleanupPOSIXCode;
        std::optional<bool> finalEntryPresent;
        std::optional<int64_t> remainingEntries;
        bool unexpectedSuccess = false;
        bool passed = false;

        // One JSON object: the keys in field order, absent optionals left out.
        std::string json() const;
    };

    static std::string_view rawValue(Mode mode) noexcept;
    static std::string_view rawValue(Format format) noexcept;

    // "<mountRoot>/<volume>/TVM-ExFAT-Diagnostic.<suffix>".
    static bool validRootSyntax(std::string_view root, std::string_view mountRoot);

    // Throws Failure for a root that is not acceptable (and backgroundRequired
    // on the main thread) and the POSIX error of making the run directory;
    // everything after that is in the report.
    static Report run(const std::string& root, std::string_view mountRoot, Mode mode, Format format,
                      std::shared_ptr<StorageCreationOwnership> ownership);

    // The diagnostic's password-only creation, interrupted by the injection.
    static std::unique_ptr<StorageSession> createStorage(const std::string& path, uint64_t plannedSize,
                                                         StorageCreationControl* control,
                                                         std::shared_ptr<StorageCreationOwnership> ownership,
                                                         StorageCreationCopyInjection& injection,
                                                         const FileIdentity& expectedParent);
    // "/copy-diagnostic.bin": testFileContents() written through the session.
    static void writeTestFile(StorageSession& session);
    // 2,200,000 bytes of a 32-bit xorshift (13, 17, 5) from 0x4F1BBCDD.
    static std::vector<uint8_t> testFileContents();
};

}  // namespace tessarine
