#!/usr/bin/env python3
"""Plants a copy of each chore, a test type and includes of a layer above in
a copy of the shipped sources, and expects the source checks to name every
planted file, and nothing else of the copy.

Each plant is (file of the copy, its text, a word the failure names). A row
of RAW_CALLS gets its plant here. The layout plants change the rows of
LAYERS, their layer folders, how a program is defined or ARCHITECTURE.md's
library table as the check reads them, and expect its failure to name each.
"""

import os
import runpy
import shutil
import subprocess
import sys
import tempfile

PLANTS = [
    ("guard/runtime/planted_storage_name.cpp", 'bool storage(std::string name) { return name.ends_with(".tva"); }\n',
     "hasStorageExtension"),
    ("app/ui/mount/planted_container_name.cpp",
     'bool container(const StorageURL& url) { return asciiLowercased(url.pathExtension()) == "tvc"; }\n',
     "hasContainerExtension"),
    ("platform/dispatch/planted_clock.h", "class FakeWallClock {};\n", "FakeWallClock"),
    ("app/runtime/planted_clock.h", "struct ManualTimer final : Timer {};\n", "ManualTimer"),
    ("guard/runtime/planted_mounts.cpp", 'std::ifstream table("/proc/self/mountinfo");\n', "currentMountTable"),
    ("app/volumes/system/planted_watch.cpp", "pollfd entry{table, POLLPRI, 0};\n", "MountTableWatch"),
    ("app/volumes/native/planted_type.cpp", 'bool ours = entry.fileSystemType == "fuse.tessarine";\n', "kModuleMountType"),
    ("findersync/planted_owner.cpp", 'bool mine = entry.superOption("user_id") == owner;\n', "fuseMountOwner"),
    ("platform/disks/planted_owner.cpp", 'bool mine = options.find(",user_id=0,") != npos;\n', "fuseMountOwner"),
    ("app/ui/dialogs/planted_return.cpp",
     "void keys(QWidget* view) {\n"
     "    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {\n"
     "        auto* shortcut = new QShortcut(key, view, nullptr, nullptr, Qt::WindowShortcut);\n"
     "    }\n"
     "}\n", "QShortcut"),
    ("app/ui/mount/planted_escape.cpp",
     "void keys(QWidget* view) { auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), view); }\n",
     "QShortcut"),
    ("app/runtime/planted_write_loop.cpp",
     "bool put(int fd, std::string_view text) {\n"
     "    while (!text.empty()) {\n"
     "        const ssize_t wrote = ::write(fd, text.data(), text.size());\n"
     "        if (wrote < 0 && errno == EINTR) continue;\n"
     "        if (wrote <= 0) return false;\n"
     "        text.remove_prefix(size_t(wrote));\n"
     "    }\n"
     "    return true;\n"
     "}\n", "writeAll"),
    ("guard/control/planted_whole_read.cpp",
     "std::string slurp(int fd) {\n"
     "    std::string text;\n"
     "    char buffer[4096];\n"
     "    for (;;) {\n"
     "        const ssize_t got = ::read(fd, buffer, sizeof buffer);\n"
     "        if (got < 0 && errno == EINTR) continue;\n"
     "        if (got <= 0) return text;\n"
     "        text.append(buffer, size_t(got));\n"
     "    }\n"
     "}\n", "readToEnd"),
    ("findersync/planted_replacement.cpp",
     "void store(const std::string& path, const std::string& text) {\n"
     "    const std::string temporary = path + \".tmp\";\n"
     "    std::ofstream(temporary) << text;\n"
     "    std::filesystem::rename(temporary, path);\n"
     "}\n", "replaceFileAt"),
    ("cloudcore/planted_descriptor.cpp",
     "struct Closer {\n"
     "    int fd;\n"
     "    ~Closer() { ::close(fd); }\n"
     "};\n", "UniqueFd"),
    ("app/settings/planted_state_folder.cpp",
     'std::string state() { const char* home = std::getenv("HOME"); return std::string(home) + "/.local/state"; }\n',
     "userBaseFolder"),
    ("cloudcore/records/planted_cache_folder.cpp", 'const char* caches = ::getenv( "XDG_CACHE_HOME");\n',
     "userBaseFolder"),
    ("platform/keychain/planted_wipe.cpp", "void drop(KeychainData& d) { secure_wipe(d.data(), d.size()); }\n",
     "wipeInPlace"),
    ("app/ui/dialogs/planted_wipe.cpp", "void drop(QByteArray& b) { std::memset(b.data(), 0, size_t(b.size())); }\n",
     "wipeSecret"),
    # Includes that reach a layer above: the engine's sessions into sector, the platform into the application.
    ("engine/session/planted_sector_disk.cpp", '#include "sector/tvc_sector_disk.h"\n', "above its own layer engine"),
    ("platform/files/planted_volume_types.cpp", '#include "app/volumes/volume_types.h"\n',
     "above its own layer platform"),
]


def moved_above(target, other):
    """Moves `target`'s row to just above `other`'s."""
    def plant(check, rows, document):
        row = next(r for r in rows if r[1] == target)
        rows = [r for r in rows if r != row]
        at = next(i for i, r in enumerate(rows) if r[1] == other)
        return rows[:at] + [row] + rows[at:], document
    return plant


def relayered(target, layer):
    """Puts `target`'s row under the comment of `layer`."""
    return lambda check, rows, document: ([(layer if t == target else l, t) for l, t in rows], document)


def changed(table, key, change):
    """Changes the value of `key` in the check's LAYERS or LAYER_FOLDERS."""
    def plant(check, rows, document):
        change(check[table][key])
        return rows, document
    return plant


def made_by_hand(program):
    """Defines `program` with add_executable, as the check reads the CMakeLists.txt files."""
    def plant(check, rows, document):
        # The check's own globals: run_path hands back a copy of them.
        names = check["layout_failures"].__globals__
        defined = names["defined_targets"]

        def by_hand(root):
            found = defined(root)
            found[program] = found[program][:2] + ("add_executable",)
            return found
        names["defined_targets"] = by_hand
        return rows, document
    return plant


def edited(old, new):
    """Replaces `old` in ARCHITECTURE.md."""
    return lambda check, rows, document: (rows, document.replace(old, new))


# (a fault, its plant, a word the failure names)
LAYOUT_PLANTS = [
    ("a row above one it may link", moved_above("tessarine_crypto", "tessarine_random"), "not in a row above it"),
    ("a row under another layer", relayered("tessarine_random", "engine"), "outside the folders of its layer"),
    ("a library among the programs", relayered("tessarine_app_application", "programs"), "is no program"),
    ("a layer folder gone", changed("LAYER_FOLDERS", "sector", lambda folders: folders.append("sectors")),
     "does not exist"),
    ("a program without the shipped edition",
     changed("LAYERS", "tessarine-mount", lambda links: links.remove("edition_local_reader")),
     "names no edition_local_reader"),
    ("the edition in a program that opens no storage",
     changed("LAYERS", "tessarine-sidebar", lambda links: links.append("edition_local_reader")),
     "reaches no tessarine_interface"),
    ("a program made without the programs' function", made_by_hand("tessarinefs"), "tessarine_add_program"),
    ("the full edition shipped", changed("LAYERS", "tessarinefs", lambda links: links.append("edition_full")),
     "only tests and benchmarks link"),
    ("a library table out of date", edited("| base | `base` | base | none |", "| base | `base` | base | platform |"),
     "differs from LAYERS"),
    ("no end to the library table", edited("<!-- end of library table -->", ""), "holds no one library table"),
]


def layout_plant_failures(root, check):
    """The layout plants the check did not name; the check's failures without a plant."""
    failures = []
    with open(os.path.join(root, "ARCHITECTURE.md")) as document:
        text = document.read()
    for fault, plant, word in [("nothing", lambda check, rows, document: (rows, document), None)] + LAYOUT_PLANTS:
        module = runpy.run_path(check, run_name="check")
        rows, planted = plant(module, module["layer_rows"](check), text)
        with tempfile.TemporaryDirectory(prefix="tessarine-layout-") as copy:
            with open(os.path.join(copy, "ARCHITECTURE.md"), "w") as document:
                document.write(planted)
            lines = module["layout_failures"](root, rows) + module["document_failures"](copy, rows)
        if word is None:
            failures += [f"a layout failure with nothing planted: {line}" for line in lines]
        elif not any(word in line for line in lines):
            failures.append(f"the planted layout fault ({fault}) went unnoticed: {lines}")
    return failures


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    check = os.path.join(root, "scripts", "check-library-graph")
    with tempfile.TemporaryDirectory(prefix="tessarine-plants-") as copy:
        shipped = subprocess.run([sys.executable, "-c", f"import runpy; m = runpy.run_path({check!r}); "
                                  "print(' '.join(m['SHIPPED']))"], capture_output=True, text=True, check=True)
        for folder in shipped.stdout.split():
            shutil.copytree(os.path.join(root, folder), os.path.join(copy, folder),
                            ignore=shutil.ignore_patterns("*.png", "*.svg", "*.bin", "*.img"))
        clean = subprocess.run([sys.executable, check, "--sources", copy], capture_output=True, text=True)
        for path, text, _ in PLANTS:
            with open(os.path.join(copy, path), "w") as planted:
                planted.write(text)
        result = subprocess.run([sys.executable, check, "--sources", copy], capture_output=True, text=True)
    failures = []
    lines = [line for line in result.stdout.splitlines() if line not in clean.stdout.splitlines()]
    for path, _, word in PLANTS:
        if not any(line.startswith(path + ":") and word in line for line in lines):
            failures.append(f"the planted {path} ({word}) went unnoticed")
    planted = tuple(path + ":" for path, _, _ in PLANTS)
    failures += [f"a failure beside the plants: {line}" for line in lines if not line.startswith(planted)]
    failures += layout_plant_failures(root, check)
    for failure in failures:
        print(failure)
    if failures:
        print(result.stdout)
        return 1
    print(f"the check names each of the {len(PLANTS)} plants and the {len(LAYOUT_PLANTS)} layout plants")
    return 0


if __name__ == "__main__":
    sys.exit(main())
