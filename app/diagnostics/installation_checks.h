#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostic_sections.h"

namespace tessarine {

// What the installation checks look at.
struct InstallationPlaces {
    // The package that installs the programs.
    std::string packageName;
    // The program that runs the export.
    std::string runningExecutable;
    // The folder in which the application finds tessarinefs.
    std::string executablesFolder;
    // The file-manager sidebar's files: its Nautilus module and D-Bus service.
    std::vector<std::string> sidebarFiles;
};

// The places of this installation.
InstallationPlaces installedPlaces();

// The sidebar's Nautilus module and D-Bus service file where the installation
// puts them, for programs installed in `executablesFolder`.
std::vector<std::string> installedSidebarFiles(const std::string& executablesFolder);

// The installation checks (package, identity, each program's version, the
// file-system module's and the sidebar's registration), one section each,
// joined by an empty line. Every failure is text in its section.
std::string collectSigningChecks(const InstallationPlaces& places,
                                 std::chrono::duration<double> timeLimit = kDiagnosticCheckTimeLimit);

}  // namespace tessarine
