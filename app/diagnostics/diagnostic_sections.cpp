#include "app/diagnostics/diagnostic_sections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/volumes/volume_texts.h"
#include "platform/files/unique_fd.h"
#include "platform/process/run_process.h"
#include "platform/text/utf8_repair.h"

namespace tessarine {
namespace {

// What the journal runner holds beyond the limit: the output's end may be
// trimmed of white space, and the cut front may be a cut character.
constexpr size_t kJournalSlack = 65536;

std::string logReadFailure(int error) {
    return std::string(localizedVolumeText("Could not read FSKit log: ")) + std::generic_category().message(error);
}

}  // namespace

std::string readFileSystemExtensionLogTail(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat facts {};
    if (file.get() < 0 || fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return {};
    off_t size = lseek(file.get(), 0, SEEK_END);
    if (size < 0) return logReadFailure(errno);
    off_t start = size > static_cast<off_t>(kDiagnosticLogLimit) ? size - static_cast<off_t>(kDiagnosticLogLimit) : 0;
    if (lseek(file.get(), start, SEEK_SET) < 0) return logReadFailure(errno);
    // Only what was there when the size was learned: a log still growing
    // cannot keep the read going.
    std::string bytes(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return logReadFailure(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return repairUtf8(bytes);
}

std::string limitDiagnosticOutput(std::string_view text) {
    if (text.size() <= kDiagnosticLogLimit) return std::string(text);
    return std::string(kEarlierOutputOmitted) + repairUtf8(text.substr(text.size() - kDiagnosticLogLimit));
}

DiagnosticCommand unifiedLogCommand() {
    // The identifiers under which syslog files the lines of the product's
    // programs, its log subsystems among them.
    return {"/usr/bin/journalctl",
            {"--since=-1h", "--no-pager", "--output=short-iso", "-t", "tessarine-mount", "-t", "tessarinefs", "-t",
             "tessarine-guard", "-t", "tessarine-sidebar"},
            std::chrono::seconds(30)};
}

std::string collectUnifiedLog(const DiagnosticCommand& command) {
    ProcessResult run =
        runProcessKeepingTail(command.path, command.arguments, command.timeLimit, kDiagnosticLogLimit + kJournalSlack);
    return limitDiagnosticOutput("exit status: " + std::to_string(run.status) + "\n" + run.output);
}

std::string runDiagnosticCommandSection(const std::string& title, const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        std::chrono::duration<double> timeLimit) {
    ProcessResult run = runProcess(path, arguments, timeLimit);
    return "=== " + title + " ===\nexit status: " + std::to_string(run.status) + "\n" +
           (run.output.empty() ? std::string("(no output)") : run.output);
}

}  // namespace tessarine
