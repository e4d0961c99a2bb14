/*
 * Builds the diagnostic archive in a private work folder and puts it at the destination as the
 * last step. The section texts are gathered, completed with a notice where empty, redacted,
 * written as files and then zipped. Failures travel as exceptions: file errors as PlatformError,
 * archiver errors as DiagnosticReportError. A guard object removes the work folder on return and
 * on a throw alike. The destination is not written before the archive is complete, so an earlier
 * failure leaves it untouched.
 */
#include "app/diagnostics/diagnostic_report_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <QUuid>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "app/diagnostics/diagnostic_redaction.h"
#include "base/errors/platform_error.h"
#include "platform/files/file_replacement.h"
#include "platform/files/system_files.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

std::string text(std::string_view key) { return std::string(localizedVolumeText(key)); }

// Both the error's number and its text come from the mapped code, so the two agree.
[[noreturn]] void throwFileError(int code, const std::string& path) {
    const int known = PlatformError::knownPosixCode(code);
    throw PlatformError(kPOSIXErrorDomain, known, "“" + path + "”: " + posixErrorText(known));
}

// Gives an empty section a line such as "FSKit log is unavailable.", so a reader can tell that
// nothing was obtained from a file cut short.
std::string orUnavailable(const std::string& section, const char* title) {
    return section.empty() ? std::string(title) + " is unavailable." : section;
}

// Made 0600 from its first moment (never someone else's file), filled,
// synced and renamed to `path`; nothing is left beside it on failure.
void writePrivateFile(const std::string& path, const std::string& data) {
    if (const int error = replaceFile(path, data); error != 0) throwFileError(error, path);
}

std::string readWholeFile(const std::string& path) {
    std::optional<std::string> data = readSystemFile(path, SIZE_MAX);
    // errno is read straight after the failed read; another call in between could overwrite it.
    if (!data) throwFileError(errno, path);
    return std::move(*data);
}

// mkdir fails on a name that exists, so success means that the folder is new and this process made
// it.
void makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throwFileError(errno, path);
    // The umask can take bits away from mkdir's mode, for example 0200 would leave 0500; chmod
    // sets exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) throwFileError(errno, path);
}

// Copies the message before discarding, since the string belongs to the archive. zip_discard frees
// the handle without writing changes, which is also needed after a failed zip_close, as that
// leaves the archive open.
[[noreturn]] void throwZipError(zip_t* archive) {
    const std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw DiagnosticReportError("zip", message);
}

// The folder as one directory entry (0700) and its files deflated (0600),
// names in UTF-8, no extended attributes.
void zipFolder(const std::string& folder, const std::vector<DiagnosticReportFile>& files, const std::string& zipPath) {
    int code = 0;
    // ZIP_EXCL makes an existing file an error rather than an archive to add to. When opening
    // fails there is no handle to ask, so the message is built from the code alone.
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw DiagnosticReportError("zip", message);
    }
    const std::string top = kDiagnosticReportFolderName;
    const zip_int64_t directory = zip_dir_add(archive, top.c_str(), ZIP_FL_ENC_UTF_8);
    constexpr zip_uint32_t kDOSDirectory = 0x10;
    // The upper 16 bits hold the Unix type and mode, the lower ones the DOS attributes: 040700 is
    // 0x41C0, which gives 0x41C00010 with the directory flag.
    if (directory < 0 || zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(directory), 0,
                                                          ZIP_OPSYS_UNIX, (040700u << 16) | kDOSDirectory) != 0)
        throwZipError(archive);
    for (const DiagnosticReportFile& file : files) {
        const std::string path = folder + "/" + file.name;
        // Start 0 and length -1 mean the whole file. libzip reads it only in zip_close, so the
        // files in the folder must stay in place until then.
        zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
        if (!source) throwZipError(archive);
        const zip_int64_t index = zip_file_add(archive, (top + "/" + file.name).c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A successful zip_file_add takes over the source; after a failed one it still belongs
            // to this function and must be freed here.
            zip_source_free(source);
            throwZipError(archive);
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // Level 0 selects the default deflate level, not "no compression". The mode 0100600 marks
        // a regular file that its owner alone can read and write.
        if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, 0100600u << 16) != 0)
            throwZipError(archive);
    }
    // The archive is written here, so a full disk or an unreadable input file shows up at this
    // call rather than in the loop.
    if (zip_close(archive) != 0) throwZipError(archive);
}

std::string uppercaseUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

}  // namespace

std::string DiagnosticReportError::description() const {
    if (output_.empty()) return command_ + " could not create the diagnostic archive.";
    return command_ + " could not create the diagnostic archive: " + output_;
}

// The last line has no line feed; diagnosticReportFiles adds it, as it does for the other files.
std::string diagnosticReadmeText() {
    return "Tessarine Mount Diagnostic Report\n"
           "\n" +
           text("This archive contains application and macOS versions, anonymous settings") + "\n" +
           "and runtime counts, relevant sanitized logs, extension registration output,\n" +
           text("and code-signing verification results.") + "\n" + "\n" +
           text("It does not contain passwords, encryption keys, Keychain records, storage") + "\n" +
           "contents, bookmarks, or copies of the user's settings. User and storage\n"
           "paths are replaced in every text file before the archive is written.";
}

// The program's path joins the values to hide before they are sorted, so it takes its place by
// length. The prepared list is made once and serves all the redacted sections.
std::vector<DiagnosticReportFile> diagnosticReportFiles(const DiagnosticReportInput& input,
                                                        const std::string& fileSystemExtensionLog,
                                                        const std::string& unifiedLog,
                                                        const std::string& signingChecks) {
    std::vector<std::string> values = input.redactionValues;
    values.push_back(input.applicationBundlePath);
    const std::vector<std::string> prepared = prepareRedactionValues(values);
    // The line feed is added after redaction, so a section replaced by the notice for unfinished
    // texts ends with one too.
    auto redacted = [&](const std::string& section) { return redactDiagnosticText(section, prepared) + "\n"; };
    return {
        {"README.txt", diagnosticReadmeText() + "\n"},
        {"configuration.json", redacted(encodeDiagnosticConfiguration(input.configuration))},
        {"application.log", redacted(orUnavailable(input.applicationLog, "Application log"))},
        {"fskit.log", redacted(orUnavailable(fileSystemExtensionLog, "FSKit log"))},
        {"unified.log", redacted(orUnavailable(unifiedLog, "Unified log"))},
        {"signing.txt", redacted(orUnavailable(signingChecks, "Signing checks"))},
    };
}

void zipDiagnosticReport(const DiagnosticReportInput& input, const std::string& destination,
                         const DiagnosticReportSections& sections) {
    std::error_code ignored;
    fs::path temporary = fs::temp_directory_path(ignored);
    // With an error code, temp_directory_path returns an empty path on failure instead of
    // throwing.
    if (temporary.empty()) temporary = "/tmp";
    const std::string work = (temporary / (kDiagnosticWorkFolderPrefix + uppercaseUuid())).string();
    makePrivateFolder(work);
    // Set up only after makePrivateFolder has succeeded: if the name was already taken, the throw
    // comes first and the folder that was there is not deleted. Removal uses the error code form
    // because an exception from a destructor during unwinding would end the program.
    struct RemoveWork {
        std::string path;
        ~RemoveWork() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeWork{work};

    const std::string folder = work + "/" + kDiagnosticReportFolderName;
    makePrivateFolder(folder);
    const std::string fileSystemExtensionLog = sections.fileSystemExtensionLog(input.fileSystemExtensionLogPath);
    const std::string unifiedLog = sections.unifiedLog();
    const std::string signingChecks = sections.signingChecks();
    const std::vector<DiagnosticReportFile> files =
        diagnosticReportFiles(input, fileSystemExtensionLog, unifiedLog, signingChecks);
    // The files must all be on disk before zipFolder, which refers to them by name.
    for (const DiagnosticReportFile& file : files) writePrivateFile(folder + "/" + file.name, file.data);

    const std::string zipPath = work + "/report.zip";
    zipFolder(folder, files, zipPath);

    const fs::path target(destination);
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string staging =
        (parent / ("." + target.filename().string() + "." + uppercaseUuid() + ".partial")).string();
    // The finished archive is read into memory as a whole and written out again, which also works
    // when the destination is on another file system than the work folder.
    writePrivateFile(destination, readWholeFile(zipPath));
}

// The stamp has fifteen characters, well within the buffer. The name is unique only to the second,
// and can come up again when local time is set back an hour.
std::string diagnosticReportArchiveName(std::time_t now) {
    std::tm local{};
    // localtime_r fills the caller's struct, so calls on other threads cannot overwrite the
    // result.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("TessarineMount-Diagnostic-Report-") + stamp + ".zip";
}

}  // namespace tessarine
