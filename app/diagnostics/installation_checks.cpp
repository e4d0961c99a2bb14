/*
 * Works out where the running installation keeps its programs and sidebar files, then runs a fixed
 * series of tools over those places and joins their output into one text. The places are gathered
 * first into a plain struct, from the running executable's link and names set at build time, and
 * the checks take that struct as their input. The tools run one after another, each under the same
 * time limit, so the limits add up.
 */
#include "app/diagnostics/installation_checks.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files/own_executable.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

// The programs, each a regular file named "tessarine…" (exact case), in path
// order; none when the folder cannot be listed.
std::vector<fs::path> installedPrograms(const std::string& folder) {
    std::vector<fs::path> programs;
    std::error_code error;
    // The error_code forms keep a listing failure from throwing. A failure partway ends the loop
    // and keeps the programs found so far.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code kindError;
        // is_regular_file follows links, so a link to a program would pass it; the second test
        // drops such links.
        if (!entry->is_regular_file(kindError) || entry->is_symlink(kindError)) continue;
        if (entry->path().filename().string().starts_with("tessarine")) programs.push_back(entry->path());
    }
    // A directory is listed in no fixed order; sorting gives reports of the same folder the same
    // order.
    std::stable_sort(programs.begin(), programs.end());
    return programs;
}

}  // namespace

InstallationPlaces installedPlaces() {
    InstallationPlaces places;
    places.packageName = TESSARINE_PACKAGE_NAME;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    places.runningExecutable = self.string();
    std::optional<std::string> host = besideOwnExecutable("tessarinefs");
    // Without a tessarinefs beside this executable, the executable's own folder stands in.
    places.executablesFolder = host ? fs::path(*host).parent_path().string() : self.parent_path().string();
    places.sidebarFiles = installedSidebarFiles(places.executablesFolder);
    return places;
}

std::vector<std::string> installedSidebarFiles(const std::string& executablesFolder) {
    // The programs lie in <prefix>/<libexec>/tessarine.
    fs::path prefix = fs::path(executablesFolder).lexically_normal();
    // A trailing slash leaves an empty last component, which would use up one of the steps below.
    if (!prefix.has_filename()) prefix = prefix.parent_path();
    const fs::path programs = fs::path(TESSARINE_INSTALL_LIBEXECDIR) / "tessarine";
    // One step up for each component: with a libexec folder of "libexec", "/usr/libexec/tessarine"
    // takes two steps and leaves "/usr".
    for (auto part = programs.begin(); part != programs.end(); ++part) prefix = prefix.parent_path();
    return {
        (prefix / TESSARINE_INSTALL_LIBDIR / "nautilus/extensions-4/libtessarine-sidebar-nautilus.so").string(),
        (prefix / TESSARINE_INSTALL_DATADIR / "dbus-1/services/com.ombrix.tessarinemount.volume-finder-sync.service")
            .string()};
}

std::string collectSigningChecks(const InstallationPlaces& places, std::chrono::duration<double> timeLimit) {
    std::vector<std::string> sections;
    auto run = [&](const std::string& title, const std::string& path, const std::vector<std::string>& arguments) {
        sections.push_back(runDiagnosticCommandSection(title, path, arguments, timeLimit));
    };
    run("Verify application package", "/usr/bin/dpkg", {"--verify", places.packageName});
    run("Display application identity", "/usr/bin/sha256sum", {places.runningExecutable});
    run("Package ownership", "/usr/bin/dpkg-query", {"--search", places.runningExecutable});
    for (const fs::path& program : installedPrograms(places.executablesFolder)) {
        run("Verify executable: " + program.filename().string(), program.string(), {"--version"});
    }
    // Asked for by name, whatever the folder listing gave, so the module has a section even when
    // the listing missed it.
    run("Extension registration: com.ombrix.tessarinemount.fs",
        (fs::path(places.executablesFolder) / "tessarinefs").string(), {"--version"});
    // One stat run covers all sidebar files, with a line for each: name, owner and group, and
    // octal mode, such as "root:root 644".
    std::vector<std::string> statArguments{"--format=%n %U:%G %a"};
    statArguments.insert(statArguments.end(), places.sidebarFiles.begin(), places.sidebarFiles.end());
    run("Extension registration: com.ombrix.tessarinemount.volume-finder-sync", "/usr/bin/stat", statArguments);

    std::string joined;
    for (const std::string& section : sections) {
        if (!joined.empty()) joined += "\n\n";
        joined += section;
    }
    return joined;
}

}  // namespace tessarine
