/*
 * Creates a private temporary folder for one object's lifetime, runs openssl inside it through the
 * shell, and hands back the files left there as bytes or as paths.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs the openssl command line in a private temporary folder to make and
// inspect fixtures.
class OpensslFolder {
public:
    OpensslFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-x509-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so pattern names a real folder only after
        // success. On failure path_ stays empty, which ok() reports and the destructor checks.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~OpensslFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    OpensslFolder(const OpensslFolder&) = delete;
    OpensslFolder& operator=(const OpensslFolder&) = delete;

    bool ok() const { return !path_.empty(); }

    // Runs "openssl <arguments>" in the folder; false when it fails. stdout is kept.
    bool run(const std::string& arguments, std::string* output = nullptr) const {
        const std::string command = "cd '" + path_.string() + "' && openssl " + arguments + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return false;
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        const int status = pclose(pipe);
        if (output) *output = text;
        // The shell's exit status is 0 only if both cd and openssl succeed. Output is filled
        // before this, so a failing command still returns what it printed.
        return status == 0;
    }

    std::vector<uint8_t> read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
