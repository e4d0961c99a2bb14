/*
 * Checks how a command line is turned into one mode, mainly through a table of arguments, edition
 * and expected result. selectCommandLineMode picks the mode, describeMode turns it into a short
 * text, and the two texts are compared, so a row fails on a wrong mode as well as on a wrong value
 * inside it. identityText builds the encoded worker identities that some rows need. Smaller tests
 * cover the refused options, the stored process arguments and the syntax of the diagnostic root.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/command_line.h"
#include "base/values/base64.h"
#include "engine/creation/exfat_diagnostic_root.h"

namespace tessarine {
namespace {

// Gives one of two words for a boolean; an empty `no` lets a detail vanish from the text when it
// is off.
std::string flag(bool value, const char* yes, const char* no) { return value ? yes : no; }

// A short text for each mode, so that a table can name what it expects.
std::string describeMode(const CommandLineMode& selected) {
    namespace mode = command_mode;
    // Each branch is compiled just for its own mode type, which is why it may use fields the other
    // modes lack. The return type is spelled out because some branches return literals and others
    // strings.
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            // A missing root shows as "-". The indexes alone would not tell a refusal from a valid
            // request, as "replay" with "tva" gives 0,0 as well.
            auto exfat = [](const ExFATDiagnosticRequest& r) {
                return "(" + r.root.value_or("-") + "," + std::to_string(r.modeIndex) + "," +
                       std::to_string(r.formatIndex) + ")";
            };
            if constexpr (std::is_same_v<M, mode::RefusedDiagnostic>) return "refused";
            // The mode is chosen even when its folder is unusable, so a mistyped diagnostic
            // command does not go on to another mode.
            if constexpr (std::is_same_v<M, mode::ReplyLossDiagnostic>)
                return "replyLoss(" + m.folder.value_or("invalid") + ")";
            if constexpr (std::is_same_v<M, mode::ExFATCleanupDiagnostic>) return "exfatCleanup" + exfat(m.request);
            if constexpr (std::is_same_v<M, mode::ExFATCopyDiagnostic>) return "exfatCopy" + exfat(m.request);
            if constexpr (std::is_same_v<M, mode::RefreshFileSystemRegistration>) return "refresh";
            if constexpr (std::is_same_v<M, mode::ProtectionCommand>) {
                using Kind = StorageGuardCommand::Kind;
                // There is no default case: a kind not listed here would drop through to the "?"
                // at the end and fail its row.
                switch (m.command.kind) {
                    case Kind::invalid:
                        return "guard(invalid)";
                    case Kind::status:
                        return "guard(status)";
                    case Kind::setFileProtection:
                        return "guard(protection," + flag(m.command.enabled, "on", "off") + ")";
                    case Kind::securityChecks:
                        return "guard(security)";
                    case Kind::replyLossCheck:
                        return "guard(replyLoss)";
                    case Kind::concurrentCheck:
                        return "guard(concurrent)";
                    // Shows the folder's length instead of its text, since the rows use folders of
                    // 3000 characters.
                    case Kind::managedChecks:
                        return "guard(managed," + std::to_string(m.command.folder.size()) + "," +
                               flag(m.command.expiry, "expiry", "security") + ")";
                }
            }
            if constexpr (std::is_same_v<M, mode::GuardPrototype>)
                return "prototype(" + flag(m.activate, "activate", "deactivate") + ")";
            if constexpr (std::is_same_v<M, mode::AuditNativeTVC>) return "audit(" + m.session.text() + ")";
            if constexpr (std::is_same_v<M, mode::TVCLifecycleP4>)
                return "p4(" + m.root + "," + m.stage + flag(m.blockTransport, ",block", "") + ")";
            // The process ID comes out of the decoded identity, so 4242 in a row proves that the
            // Base64 and the JSON inside it were both read.
            if constexpr (std::is_same_v<M, mode::RetireNativeTVC>)
                return "retire(" + m.request.text() + "," + std::to_string(m.identity.processID) + ")";
            // Shared by the audit, lifecycle and retire options, so the text does not say which of
            // them turned its arguments down.
            if constexpr (std::is_same_v<M, mode::BadNativeArguments>) return "bad";
            // The details have a fixed order whatever the order of the arguments: --p0-read-write
            // before --block-transport still gives ",block,rw".
            if constexpr (std::is_same_v<M, mode::SectorP0>)
                return "p0(" + m.path + flag(m.blockTransport, ",block", "") + flag(m.readWrite, ",rw", "") + ")";
            // Key files appear in the order given, after the read-only mark. "--key-file k1
            // --read-only --key-file k2" thus becomes ",ro,key=k1,key=k2".
            if constexpr (std::is_same_v<M, mode::Mount>) {
                std::string keys;
                for (const std::string& keyFile : m.keyFiles) keys += ",key=" + keyFile;
                return "mount(" + m.path + flag(m.readOnly, ",ro", "") + keys +
                       (m.privateKey ? ",private=" + *m.privateKey : "") + ")";
            }
            if constexpr (std::is_same_v<M, mode::Eject>) return "eject(" + m.path + ")";
            if constexpr (std::is_same_v<M, mode::Help>) return "help";
            if constexpr (std::is_same_v<M, mode::WindowedApplication>) return "windowed";
            // Reached by a mode type without a branch above, so a new mode still compiles here but
            // shows up as "?" in its row.
            return "?";
        },
        selected);
}

// Written in capitals because that is the form text() gives back; a row that passes the same
// identifier in small letters expects this one.
constexpr const char* kSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// The Base64 text of a worker identity whose JSON is padded with spaces to
// exactly `bytes` bytes.
std::string identityText(size_t bytes) {
    // The fields are filled in because an identity without them is refused, as the row with an
    // encoded {} shows.
    SectorProbeWorkerIdentity identity;
    identity.processID = 4242;
    identity.owner = 501;
    identity.bootSessionUUID = *Uuid::parse(kSession);
    identity.startedSeconds = 1700000000;
    identity.startedMicroseconds = 12;
    std::string json = identity.encode();
    // Spaces after a JSON value do not change its meaning, so identities of different sizes differ
    // in nothing but length. A text already longer than `bytes` is left alone, so the size is
    // exact only if `bytes` is not below the natural length.
    if (json.size() < bytes) json.append(bytes - json.size(), ' ');
    // In padded Base64, 2047 and 2048 bytes both take 2732 characters, so the two rows around the
    // limit can be told apart only by the decoded size.
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// One case of the table; `expected` is in the wording of describeMode, so a change there has to be
// carried into the rows.
struct ModeRow {
    std::vector<std::string> arguments;  // after the program path
    Edition edition;
    std::string expected;
};

constexpr Edition kLocal = Edition::localReader;
constexpr Edition kFull = Edition::full;
// The part after the dot has 6 characters here. The rows accept 6 and 64, refuse 5 and 65, and
// also refuse a further dot or a slash in it.
const std::string kReplyFolder = "/var/tmp/TVM-ReplyLoss-Diagnostic.a1-B2c";
// Lies in a volume's folder directly below /media/test, the mount root that the loop hands over;
// the same name below /Volumes is refused.
const std::string kExFATRoot = "/media/test/Vol/TVM-ExFAT-Diagnostic.run1";

// Many rows combine options to fix which one wins. With --storage-guard-status and
// --diagnose-exfat-copy together, the full edition takes the copy diagnostic. The edition matters
// too: "--mount a.tvc --tvc-x" is refused in the local one and mounts a.tvc in the full one.
TEST(CommandLineModes, EveryRowAndItsEdges) {
    // The slash counts towards the length: 1 + 2999 characters make 3000, the longest folder the
    // rows accept, and the next constant is one longer.
    const std::string folder3000 = "/" + std::string(2999, 'f');
    const std::string folder3001 = "/" + std::string(3000, 'f');
    // Options differ in how strictly they are read. A surplus word makes --storage-guard-status
    // invalid, but turns --help into an ordinary windowed start. --mount takes the next word as
    // its path even if that looks like an option, so "--mount --read-only" yields that path and
    // the read-only mark. The folder with a zero byte is built with an explicit length, since the
    // string would otherwise end at "/a".
    const std::vector<ModeRow> rows = {
        // Row 0: the local read-only edition refuses the diagnostic options first.
        {{"--diagnose-managed-reply-loss", kReplyFolder}, kLocal, "refused"},
        {{"--mount", "a.tvc", "--tvc-x"}, kLocal, "refused"},
        {{"--tvc-sector-p0", "a.tvc"}, kLocal, "refused"},
        {{"--audit-native-tvc", kSession}, kLocal, "refused"},
        {{"--eject", "--diagnose-"}, kLocal, "refused"},
        {{"--retire-native-tvc", kSession, identityText(200)}, kLocal, "retire(" + std::string(kSession) + ",4242)"},
        {{"--storage-guard-status"}, kLocal, "guard(status)"},
        {{"--audit-native-tvcx"}, kLocal, "windowed"},
        {{"--mount", "a.tvc", "--tvc-x"}, kFull, "mount(a.tvc)"},
        // Row 1.
        {{"--diagnose-managed-reply-loss", kReplyFolder}, kFull, "replyLoss(" + kReplyFolder + ")"},
        {{"--diagnose-managed-reply-loss"}, kFull, "replyLoss(invalid)"},
        {{"--diagnose-managed-reply-lossy", kReplyFolder}, kFull, "replyLoss(invalid)"},
        {{"--diagnose-managed-reply-loss", kReplyFolder, "x"}, kFull, "replyLoss(invalid)"},
        {{"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic.abcde"}, kFull, "replyLoss(invalid)"},
        {{"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic." + std::string(64, 'z')},
         kFull,
         "replyLoss(/var/tmp/TVM-ReplyLoss-Diagnostic." + std::string(64, 'z') + ")"},
        {{"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic." + std::string(65, 'z')},
         kFull,
         "replyLoss(invalid)"},
        {{"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic.abc.def"}, kFull, "replyLoss(invalid)"},
        {{"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic.abc/def"}, kFull, "replyLoss(invalid)"},
        {{"--storage-guard-status", "--diagnose-managed-reply-loss"}, kFull, "replyLoss(invalid)"},
        // Rows 2 and 3: cleanup before copy; a longer option word still asks.
        {{"--diagnose-exfat-cleanup", "reply-loss", "tvc", kExFATRoot}, kFull, "exfatCleanup(" + kExFATRoot + ",1,1)"},
        {{"--diagnose-exfat-cleanup", "replay", "tva", kExFATRoot}, kFull, "exfatCleanup(" + kExFATRoot + ",0,0)"},
        {{"--diagnose-exfat-cleanup", "error", "tva", kExFATRoot}, kFull, "exfatCleanup(-,0,0)"},
        {{"--diagnose-exfat-copy", "cancel", "tvc", kExFATRoot}, kFull, "exfatCopy(" + kExFATRoot + ",1,1)"},
        {{"--diagnose-exfat-copy", "cancel", "tvx", kExFATRoot}, kFull, "exfatCopy(-,0,0)"},
        {{"--diagnose-exfat-copy", "cancel", "tvc", "/Volumes/Vol/TVM-ExFAT-Diagnostic.run1"},
         kFull,
         "exfatCopy(-,0,0)"},
        {{"--diagnose-exfat-copy-more", "cancel", "tvc", kExFATRoot}, kFull, "exfatCopy(-,0,0)"},
        {{"--diagnose-exfat-copy", "--diagnose-exfat-cleanup"}, kFull, "exfatCleanup(-,0,0)"},
        {{"--storage-guard-status", "--diagnose-exfat-copy"}, kFull, "exfatCopy(-,0,0)"},
        // Row 4.
        {{"--refresh-filesystem-registration"}, kLocal, "refresh"},
        {{"--refresh-filesystem-registration", "x"}, kLocal, "windowed"},
        // Rows 5 to 11 and their invalid forms.
        {{"--storage-guard-status", "x"}, kLocal, "guard(invalid)"},
        {{"x", "--storage-guard-status"}, kLocal, "guard(invalid)"},
        {{"--set-storage-file-protection", "on"}, kLocal, "guard(protection,on)"},
        {{"--set-storage-file-protection", "off"}, kLocal, "guard(protection,off)"},
        {{"--set-storage-file-protection"}, kLocal, "guard(invalid)"},
        {{"--set-storage-file-protection", "yes"}, kLocal, "guard(invalid)"},
        {{"--set-storage-file-protection", "on", "x"}, kLocal, "guard(invalid)"},
        {{"--storage-guard-security-checks"}, kLocal, "guard(security)"},
        {{"--storage-guard-reply-loss-check"}, kLocal, "guard(replyLoss)"},
        {{"--storage-guard-concurrent-check"}, kLocal, "guard(concurrent)"},
        {{"--storage-guard-concurrent-check", "x"}, kLocal, "guard(invalid)"},
        {{"--storage-guard-managed-security-checks", folder3000}, kLocal, "guard(managed,3000,security)"},
        {{"--storage-guard-managed-expiry-check", folder3000}, kLocal, "guard(managed,3000,expiry)"},
        {{"--storage-guard-managed-security-checks", folder3001}, kLocal, "guard(invalid)"},
        {{"--storage-guard-managed-security-checks", "relative"}, kLocal, "guard(invalid)"},
        {{"--storage-guard-managed-security-checks", std::string("/a\0b", 4)}, kLocal, "guard(invalid)"},
        {{"--storage-guard-managed-security-checks"}, kLocal, "guard(invalid)"},
        {{"--mount", "a.tvc", "--storage-guard-status"}, kLocal, "guard(invalid)"},
        // Row 12: either option anywhere; both deactivate.
        {{"--activate-storage-guard-prototype"}, kLocal, "prototype(activate)"},
        {{"--mount", "a.tvc", "--deactivate-storage-guard-prototype"}, kLocal, "prototype(deactivate)"},
        {{"--deactivate-storage-guard-prototype", "--activate-storage-guard-prototype"},
         kLocal,
         "prototype(deactivate)"},
        {{"--activate-storage-guard-prototype", "--deactivate-storage-guard-prototype"},
         kLocal,
         "prototype(deactivate)"},
        // Row 13.
        {{"--audit-native-tvc", kSession}, kFull, "audit(" + std::string(kSession) + ")"},
        {{"--audit-native-tvc", "6f9619ff-8b86-d011-b42d-00cf4fc964ff"}, kFull, "audit(" + std::string(kSession) + ")"},
        {{"--audit-native-tvc", "nope"}, kFull, "bad"},
        {{"--audit-native-tvc", kSession, "x"}, kFull, "bad"},
        {{"x", "--audit-native-tvc"}, kFull, "bad"},
        // Row 14.
        {{"--tvc-lifecycle-p4", "/r", "s"}, kFull, "p4(/r,s)"},
        {{"--tvc-lifecycle-p4", "/r", "s", "--block-transport"}, kFull, "p4(/r,s,block)"},
        {{"--tvc-lifecycle-p4", "/r", "s", "--other"}, kFull, "bad"},
        {{"--tvc-lifecycle-p4", "/r"}, kFull, "bad"},
        // Row 15: identities of 2047 decoded bytes pass, 2048 do not.
        {{"--retire-native-tvc", kSession, identityText(2047)}, kLocal, "retire(" + std::string(kSession) + ",4242)"},
        {{"--retire-native-tvc", kSession, identityText(2048)}, kLocal, "bad"},
        {{"--retire-native-tvc", kSession, identityText(200) + "!"}, kLocal, "bad"},
        {{"--retire-native-tvc", kSession, "e30="}, kLocal, "bad"},  // {} lacks the fields
        {{"--retire-native-tvc", "nope", identityText(200)}, kLocal, "bad"},
        {{"--retire-native-tvc", kSession}, kLocal, "bad"},
        // Rows 16 to 19.
        {{}, kLocal, "windowed"},
        {{"--tvc-sector-p0", "a.tvc", "--p0-read-write", "--block-transport"}, kFull, "p0(a.tvc,block,rw)"},
        {{"--mount", "a.tvc", "--tvc-sector-p0"}, kFull, "mount(a.tvc)"},
        {{"--mount", "a.tvc"}, kLocal, "mount(a.tvc)"},
        {{"--read-only", "--mount", "a.tvc"}, kLocal, "mount(a.tvc,ro)"},
        {{"--mount", "a.tvc", "--read-only"}, kLocal, "mount(a.tvc,ro)"},
        {{"--mount", "--read-only"}, kLocal, "mount(--read-only,ro)"},
        {{"--mount", "P", "--eject", "Q"}, kLocal, "mount(P)"},
        {{"--eject", "Q", "--mount", "P"}, kLocal, "mount(P)"},
        {{"--eject", "Q", "--mount"}, kLocal, "eject(Q)"},
        {{"--mount", "P", "--mount", "R"}, kLocal, "mount(P)"},
        {{"--mount", "a.tvc", "--key-file", "k1", "--read-only", "--key-file", "k2"},
         kLocal,
         "mount(a.tvc,ro,key=k1,key=k2)"},
        {{"--private-key", "u.p12", "--mount", "a.tvc"}, kLocal, "mount(a.tvc,private=u.p12)"},
        {{"--mount", "a.tvc", "--private-key", "u.p12", "--private-key", "v.p12"},
         kLocal,
         "mount(a.tvc,private=u.p12)"},
        {{"--mount", "a.tvc", "--key-file"}, kLocal, "mount(a.tvc)"},
        {{"--mount"}, kLocal, "windowed"},
        {{"--eject"}, kLocal, "windowed"},
        {{"--storage-guard-notice"}, kLocal, "windowed"},
        {{"--help"}, kLocal, "help"},
        {{"-h"}, kLocal, "help"},
        {{"--help", "x"}, kLocal, "windowed"},
    };
    for (const auto& row : rows) {
        // The selection expects the program path in first place, which the rows leave out; the row
        // with no arguments therefore passes a list of one.
        std::vector<std::string> arguments{"/usr/bin/tessarine-mount"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        std::string shown;
        // Long folders and identities are cut to 60 characters to keep the failure message
        // readable.
        for (const auto& argument : row.arguments) shown += " " + argument.substr(0, 60);
        // A failed expectation does not stop the loop, so one run reports every wrong row, marked
        // with its edition.
        EXPECT_EQ(describeMode(selectCommandLineMode(arguments, row.edition, "/media/test")), row.expected)
            << (row.edition == kFull ? "full:" : "local:") << shown;
    }
}

// The bare prefix is enough, and it may stand in any place on the line. The prefix must be
// complete and at the start of the word: "--diagnose" lacks the last hyphen, "-tvc-" the first,
// and "--retire-native-tvc" has its "tvc" at the end.
TEST(CommandLineModes, RefusedDiagnosticOptionsLookOnlyAtTheirPrefixes) {
    EXPECT_TRUE(containsRefusedDiagnosticOption({"--tvc-"}));
    EXPECT_TRUE(containsRefusedDiagnosticOption({"x", "--diagnose-anything"}));
    EXPECT_FALSE(containsRefusedDiagnosticOption({"--retire-native-tvc", "--storage-guard-status"}));
    EXPECT_FALSE(containsRefusedDiagnosticOption({"-tvc-", "--diagnose"}));
}

TEST(CommandLineModes, StoredArgumentsAreReadBack) {
    // The program name is stored and returned along with the rest, so the list keeps the shape
    // that selectCommandLineMode is given above.
    storeProcessArguments({"prog", "--mount", "a"});
    EXPECT_EQ(processArguments(), (std::vector<std::string>{"prog", "--mount", "a"}));
}

// A root is accepted on its text alone: an absolute path of mount root, one volume folder and the
// diagnostic name. Dot components, a doubled slash, a deeper folder, a trailing slash or another
// letter case are refused, and so is /media/tester, which merely begins with the same letters as
// the mount root.
TEST(ExFATDiagnosticRoot, SyntaxUnderTheMountRoot) {
    // The name part, "TVM-ExFAT-Diagnostic.", has 21 characters. With 96 - 21 = 75 more the last
    // component reaches 96 and passes; with 76 more it has 97 and fails. The whole path is limited
    // as well: the row with 980 letters comes to 12 + 980 + 23 = 1015 characters and passes, while
    // the one with 1000 comes to 1035 and fails.
    const std::string prefix = "/media/test/Vol/TVM-ExFAT-Diagnostic.";
    struct Row {
        std::string root;
        bool valid;
    } rows[] = {
        {prefix + "x", true},
        {prefix, false},
        {prefix + std::string(96 - 21, 'y'), true},
        {prefix + std::string(97 - 21, 'y'), false},
        {prefix + "x/", false},
        {"/media/test/./TVM-ExFAT-Diagnostic.x", false},
        {"/media/test/../TVM-ExFAT-Diagnostic.x", false},
        {"/media/test//TVM-ExFAT-Diagnostic.x", false},
        {"/media/test/Vol/sub/TVM-ExFAT-Diagnostic.x", false},
        {"/media/tester/Vol/TVM-ExFAT-Diagnostic.x", false},
        {"/media/test/Vol/tvm-exfat-diagnostic.x", false},
        {"media/test/Vol/TVM-ExFAT-Diagnostic.x", false},
        {std::string("/media/test/V\0l/TVM-ExFAT-Diagnostic.x", 37), false},
        {"/media/test/" + std::string(980, 'v') + "/TVM-ExFAT-Diagnostic.x", true},
        {"/media/test/" + std::string(1000, 'v') + "/TVM-ExFAT-Diagnostic.x", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(exfat_copy_diagnostic::validRootSyntax(row.root, "/media/test"), row.valid) << row.root.substr(0, 80);
    // The same root passed in the table, so the refusal is due to the mount root, which has to be
    // given without a slash at its end.
    EXPECT_FALSE(exfat_copy_diagnostic::validRootSyntax(prefix + "x", "/media/test/"));
    // An empty mount root accepts nothing, so a caller without one cannot have a diagnostic root
    // approved.
    EXPECT_FALSE(exfat_copy_diagnostic::validRootSyntax(prefix + "x", ""));
}

}  // namespace
}  // namespace tessarine
