#pragma once

// The audit line of an inner volume as python computes it from a folder of
// the same content, for the tests that check the native audit against it:
// NFC order, the first 64 entries, at most 8 regular files (no links), 65,536
// bytes each. Arguments: root, file-system type, node, read-only flag.

namespace tessarine::testing {

inline constexpr const char* kNativeAuditOracle = R"(
import hashlib, json, os, stat, sys, unicodedata
root, fstype, node, ro = sys.argv[1:5]
names = sorted(os.listdir(root), key=lambda n: [ord(c) for c in unicodedata.normalize('NFC', n)])
records, preview = [], 0
for name in names[:64]:
    path = os.path.join(root, name)
    facts = os.lstat(path)
    if not stat.S_ISREG(facts.st_mode):
        continue
    with open(path, 'rb') as f:
        data = f.read(65536)
    records.append({'name': name, 'fileBytes': str(facts.st_size), 'readBytes': str(len(data)),
                    'sha256': hashlib.sha256(data).hexdigest()})
    preview += len(data)
    if len(records) == 8:
        break
files = json.dumps(records, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
sys.stdout.write('type=%s node=%s readOnly=%s rootEntries=%d sampledFiles=%d previewBytes=%d files=%s'
                 % (fstype, node, ro, len(names), len(records), preview, files))
)";

}  // namespace tessarine::testing
