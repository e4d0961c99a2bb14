/*
 * Runs the real gpg in a private home folder so that tests can compare its answers with their own.
 * Commands on a home go through the shell by way of one static runner that collects standard
 * output, and files are exchanged by paths inside that home. Free helpers read files as bytes,
 * locate fixtures and print bytes as hex.
 */
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pgp_test {

inline bool gpgAvailable() { return std::system("command -v gpg >/dev/null 2>&1") == 0; }

// A throw-away GnuPG home; its agent is stopped and the folder removed at the end.
class GnupgHome {
public:
    GnupgHome() {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array. On failure
        // path_ stays empty, which is what ok() and the destructor go by.
        char pattern[] = "/tmp/tessarine-gnupg-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~GnupgHome() {
        if (path_.empty()) return;
        run("gpgconf --homedir '" + path_ + "' --kill gpg-agent >/dev/null 2>&1");
        run("rm -rf '" + path_ + "'");
    }
    GnupgHome(const GnupgHome&) = delete;
    GnupgHome& operator=(const GnupgHome&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Runs gpg with the arguments (shell words) and answers its standard output.
    std::string gpg(const std::string& arguments, int* status = nullptr) const {
        return run(
            "gpg --homedir '" + path_ + "' --batch --pinentry-mode loopback --no-tty " + arguments + " 2>/dev/null",
            status);
    }

    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Reads the pipe to its end before closing it. The status is the wait status of pclose, not
    // the bare exit code, and stays untouched when popen fails.
    static std::string run(const std::string& command, int* status = nullptr) {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return out;
        std::array<char, 4096> chunk;
        size_t n = 0;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
        const int rc = pclose(pipe);
        if (status) *status = rc;
        return out;
    }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty vector.
inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string fixturePath(const std::string& name) {
    return std::string(TESSARINE_FIXTURES_DIR) + "/crypto/" + name;
}

inline std::string hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace pgp_test
