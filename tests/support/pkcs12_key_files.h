#pragma once

// RSA users made by the openssl command in a folder of their own: each
// user's self-signed certificate (NAME.cer, DER) and private key as a
// PKCS #12 file (NAME.p12) in the form the engine reads (3DES, SHA-1 MAC),
// under one password.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/engine/crypto/x509/openssl_cli.h"

namespace tessarine::testing {

class Pkcs12KeyFiles {
public:
    Pkcs12KeyFiles(std::initializer_list<const char*> users, const std::string& password) {
        made_ = folder_.ok();
        for (const char* user : users) made_ = made_ && make(user, password);
    }
    // False when the openssl command could not make them.
    bool made() const { return made_; }
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::vector<uint8_t> read(const std::string& name) const { return folder_.read(name); }

private:
    bool make(const std::string& name, const std::string& password) {
        return folder_.run("req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                           ".pem -subj /CN=" + name + " -days 2") &&
               folder_.run("x509 -in " + name + ".pem -outform DER -out " + name + ".cer") &&
               folder_.run("pkcs12 -export -legacy -inkey " + name + ".key -in " + name +
                           ".pem -passout 'pass:" + password + "' -out " + name + ".p12");
    }

    OpensslFolder folder_;
    bool made_ = false;
};

}  // namespace tessarine::testing
