/*
 * Feeds the password generator's random draws from scripted bytes, which makes rejection, draw
 * counts and one whole password exactly predictable. A script is filled first, then wrapped by
 * source(), and the functions under test pull from it until they finish or the bytes run out. One
 * test uses the system's random source instead and checks only properties that hold for each
 * password.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "app/runtime/error_texts.h"
#include "app/ui/newstorage/password_generator.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

// Hands out the scripted bytes in order; fails with EIO when they run out.
struct ScriptedGeneratorBytes {
    std::deque<uint8_t> bytes;
    int drawn = 0;
    // The returned function keeps a pointer to this script, so the script must stay alive and in
    // place while the source is used.
    RandomByteSource source() {
        return [this](void* buffer, std::size_t length) {
            auto* out = static_cast<uint8_t*>(buffer);
            for (std::size_t i = 0; i < length; ++i) {
                if (bytes.empty()) {
                    errno = EIO;
                    return false;
                }
                out[i] = bytes.front();
                bytes.pop_front();
                ++drawn;
            }
            return true;
        };
    }
};

ScriptedGeneratorBytes everyByteOnce() {
    ScriptedGeneratorBytes script;
    for (int b = 0; b < 256; ++b) script.bytes.push_back(uint8_t(b));
    return script;
}

// For 70, the bytes 0 to 209 are accepted and each residue comes up 3 times; 210 to 255 are
// dropped, or the low residues would be favoured.
TEST(SecureRandomIndex, RejectsTheBytesPastTheLastWholeMultiple) {
    for (int bound : {70, 24, 8, 256}) {
        ScriptedGeneratorBytes script = everyByteOnce();
        const RandomByteSource source = script.source();
        std::map<int, int> perResidue;
        int accepted = 0;
        try {
            for (;;) {
                // The loop ends only when the script runs dry and the draw throws. That happens
                // before the map is indexed, so the failed draw adds no residue.
                ++perResidue[secureRandomIndex(bound, source)];
                ++accepted;
            }
        } catch (const PlatformError&) {
        }
        EXPECT_EQ(accepted, 256 - 256 % bound) << bound;
        EXPECT_EQ(int(perResidue.size()), bound) << bound;
        for (const auto& [residue, count] : perResidue) EXPECT_EQ(count, 256 / bound) << bound << " " << residue;
    }
}

// Even 255 is accepted here, since 256 is a whole multiple of 1, and the 7 stays unread.
TEST(SecureRandomIndex, ABoundOfOneTakesOneDraw) {
    ScriptedGeneratorBytes script;
    script.bytes = {255, 7};
    EXPECT_EQ(secureRandomIndex(1, script.source()), 0);
    EXPECT_EQ(script.drawn, 1);
}

TEST(SecureRandomIndex, TheSourcesFailureIsItsPOSIXError) {
    const RandomByteSource failing = [](void*, std::size_t) {
        errno = ENOSYS;
        return false;
    };
    try {
        secureRandomIndex(70, failing);
        FAIL() << "no error";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorDomain(), kPOSIXErrorDomain);
        EXPECT_EQ(error.errorCode(), ENOSYS);
    }
}

// The bytes (37 i + 11) mod 256 give this password, worked out by hand.
TEST(GenerateSecurePassword, AScriptedSourceGivesOneExactPassword) {
    ScriptedGeneratorBytes script;
    // The bytes start 11, 48, 85 and wrap after 233 to 14.
    for (int i = 0; i < 64; ++i) script.bytes.push_back(uint8_t((i * 37 + 11) % 256));
    EXPECT_EQ(generateSecurePassword(10, script.source()), "48p9tm^uA7");
    EXPECT_EQ(script.drawn, 20);
}

TEST(GenerateSecurePassword, RealPasswordsHaveEveryClassAndNoLookAlikes) {
    const RandomByteSource source = systemRandomByteSource();
    for (int i = 0; i < 1000; ++i) {
        const std::string password = generateSecurePassword(24, source);
        ASSERT_EQ(password.size(), 24u);
        EXPECT_NE(password.find_first_of(kPasswordLowercaseAlphabet), std::string::npos) << password;
        EXPECT_NE(password.find_first_of(kPasswordUppercaseAlphabet), std::string::npos) << password;
        EXPECT_NE(password.find_first_of(kPasswordDigitAlphabet), std::string::npos) << password;
        EXPECT_NE(password.find_first_of(kPasswordSymbolAlphabet), std::string::npos) << password;
        EXPECT_EQ(password.find_first_of("lIO01"), std::string::npos) << password;
        EXPECT_EQ(password.find_first_not_of(kPasswordAllCharacters), std::string::npos) << password;
    }
    // Four is the shortest length with room for one character of each class.
    for (int length = 4; length <= 30; ++length) EXPECT_EQ(generateSecurePassword(length, source).size(), length);
}

}  // namespace
}  // namespace tessarine
