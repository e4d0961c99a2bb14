"""The windowed application's steps as a person takes them, on the desktop
desktop_test.sh made (desktop_person.py does the keys, clicks and looks),
with the system's own answers beside: the mount table, diff -r, the
immutable flag, the file manager's record and the process's status.

    desktop_steps.py tray|keyboard

reads its places from the environment desktop_test.sh exports, prints one
line per check and exits 0 when every check held, 1 otherwise."""

import json
import os
import pathlib
import subprocess
import sys
import time
import zipfile

from PIL import Image

import desktop_person as person
from desktop_person import (check, choose_from_menu, click, click_words, focused_name, key, keep, probe, screenshot,
                            shown_names, text_of, type_text, until, visible_window, window_gone, words)

mode = sys.argv[1]
work = pathlib.Path(os.environ["DESKTOP_WORK"])
storage = pathlib.Path(os.environ["DESKTOP_STORAGE"])
tree = pathlib.Path(os.environ["DESKTOP_TREE"])
mount_root = pathlib.Path(os.environ["TESSARINE_MOUNT_ROOT"])
program = os.environ["DESKTOP_PROGRAM"]
folders_shown = pathlib.Path(os.environ["DESKTOP_SHOWN_FOLDERS"])
items_shown = pathlib.Path(os.environ["DESKTOP_SHOWN_ITEMS"])
password = os.environ["DESKTOP_PASSWORD"]
title = "Tessarine Mount"
person.work = work
person.shots = pathlib.Path(os.environ["DESKTOP_SCREENSHOTS"])
person.prefix = f"desktop-{mode}"
person.title = title
# Where the popover opens, below trayer's panel in the top right corner.
POPOVER = (880, 24, 1280, 420)

# The system's answers.
def mounted_points():
    """The storage's mount points under the mount root."""
    said = subprocess.run(["findmnt", "-J", "-l", "-o", "TARGET,SOURCE"], capture_output=True, text=True).stdout
    table = json.loads(said)["filesystems"] if said.strip() else []
    return [row["target"] for row in table
            if row["target"].startswith(f"{mount_root}/") and row["source"] == str(storage)]


def same_tree(point):
    return subprocess.run(["diff", "-r", point, str(tree)], capture_output=True).returncode == 0


def immutable(path):
    said = subprocess.run(["lsattr", "-d", str(path)], capture_output=True, text=True).stdout.split()
    return bool(said) and "i" in said[0]


def lines(path):
    return path.read_text().splitlines() if path.exists() else []


# Starts the application as the launcher does: without arguments, in the
# user's home folder.
app_log = open(work / f"app-{mode}.log", "w")
app_process = subprocess.Popen([program], cwd=os.environ["HOME"], stdin=subprocess.DEVNULL, stdout=app_log,
                               stderr=subprocess.STDOUT)
(work / "app.pid").write_text(str(app_process.pid))
print(f"== {mode}: started {program} (pid {app_process.pid})", flush=True)
check("the application's objects appear on the accessibility bus", until(person.application, 20, 0.3) is not None)

# The tray's icon: trayer's panel holds it.
icon = None
if mode == "tray":
    def icon_place():
        """The centre of the application's small window inside trayer's."""
        tree_text = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        for line in tree_text.splitlines():
            if f'"{title}": ("tessarine-mount"' not in line:
                continue
            size, place = line.split()[-2:]
            width, height = (int(n) for n in size.split("+")[0].split("x"))
            x, y = (int(n) for n in place.lstrip("+").split("+"))
            if width <= 64 and height <= 64 and width > 1:
                return x + width // 2, y + height // 2
        return None
    icon = until(icon_place, 20, 0.3)
    check("the icon is in the tray host's panel", icon is not None)
    if icon is None:
        print(subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout)
        sys.exit(1)
    time.sleep(2)
    # A first start may open the popover; Escape closes it.
    if "MOUNTED STORAGES" in text_of(screenshot("started"), POPOVER):
        key("Escape")
else:
    window = visible_window(title)
    check("without a tray host the main window shows", window is not None)
    if window is None:
        sys.exit(1)
    check("its menu bar has the application's, File, Window and Help menus",
          [n for n in shown_names("menu item")][:4] == [title, "File", "Window", "Help"])
    check("the keyboard is on its first row, Open Storage…", until(lambda: focused_name() == "Open Storage…", 5))
    screenshot("main-window")

def tray_menu_choose(item, what):
    """Opens the icon's menu with a secondary click and clicks `item` where
    the menu shows it; a menu that did not show is asked for again."""
    for _ in range(3):
        click(*icon, button=3)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            picture = probe()
            if click_words(picture, item):
                keep(picture, what)
                return True
            time.sleep(0.3)
        key("Escape")
    return False


def open_storage(attempt):
    if mode == "tray":
        opened = tray_menu_choose("Open Storage…", f"tray-menu-{attempt}")
        check("the tray's menu offers Open Storage…", opened)
    else:
        check("File → Open Storage… by the keyboard", choose_from_menu("f", "Open Storage…"))
    chooser = visible_window("Choose a Tessarine storage to mount")
    check("a file chooser asks for the storage", chooser is not None)
    if chooser is None:
        return None
    screenshot(f"chooser-{attempt}")
    type_text(str(storage))
    key("Return")
    prompt = visible_window(f"Mount “{storage.name}”")
    check(f"the password prompt for “{storage.name}” shows", prompt is not None)
    if prompt is None:
        return None
    check("the keyboard is in its password field", until(lambda: focused_name() == "Password", 5))
    type_text(password)
    screenshot(f"password-typed-{attempt}")
    key("Return")
    points = until(mounted_points, 30, 0.2)
    check("the storage is in the mount table under the mount root", bool(points))
    check("its prompt closes", window_gone(f"Mount “{storage.name}”"))
    return points[0] if points else None


def popover_text(what):
    """The popover's words, opened from the icon when closed."""
    picture = probe()
    text = text_of(picture, POPOVER)
    if "MOUNTED STORAGES" not in text:
        click(*icon)
        picture = probe()
        text = text_of(picture, POPOVER)
    keep(picture, what)
    return text


def click_row_eject(name):
    """Opens the popover and clicks the last button of the row that shows
    `name`: the row's Eject (⏏), the darkest marks at its right end."""
    click(*icon)
    picture = probe()
    row = next((entry for entry in words(picture, POPOVER) if entry[0] == name), None)
    if row is None:
        return False
    image = Image.open(picture).convert("L")
    band = range(row[2] - 6, row[2] + 7)
    right = POPOVER[2] - 1
    # Past the desktop beside the popover, then past the row's light end.
    while right > row[1] and image.getpixel((right, row[2])) <= 100:
        right -= 1
    while right > row[1] and all(image.getpixel((right, y)) > 100 for y in band):
        right -= 1
    if right <= row[1]:
        return False
    keep(picture, "popover-before-eject")
    click(right - 5, row[2])
    return True


# Open a storage, type the password, mount.
point = open_storage(1)
if point is None:
    sys.exit(1)
check("diff -r of the volume and the tree it was made from is clean", same_tree(point))
check("the storage file is immutable while mounted", immutable(storage))
uri = pathlib.Path(point).as_uri()
check(f"the file manager was asked to show {uri}", until(lambda: uri in lines(folders_shown), 10))

if mode == "tray":
    text = popover_text("popover-mounted")
    check(f"the popover shows “{storage.stem}”", storage.stem in text)
    check("and no “Needs attention”", "attention" not in text)
else:
    check(f"the main window shows “{storage.stem}”", until(lambda: storage.stem in shown_names("label"), 5))
    check("and no “Needs attention”", "Needs attention" not in shown_names())
    screenshot("main-window-mounted")

# An unmount from outside: the window says so within a second.
subprocess.run(["umount", point], check=True)
unmounted = time.monotonic()
# Each look counts when it ended within the second; the screen is read after.
looks = []
while time.monotonic() - unmounted < 1.0:
    if mode == "tray":
        looks.append(probe(len(looks)))
    elif "No mounted storages" in shown_names("label"):
        looks.append(time.monotonic() - unmounted <= 1.0)
        break
    time.sleep(0.05)
if mode == "tray":
    seen = next((p for p in looks if "No mounted storages" in text_of(p, POPOVER)), None)
    keep(seen or looks[-1], "popover-after-outside-unmount")
else:
    seen = any(looks)
    screenshot("main-window-after-outside-unmount")
check("an unmount from outside shows as “No mounted storages” within a second", bool(seen))
check("the storage's flag goes", until(lambda: not immutable(storage), 10))

# Mount again, then Eject.
if mode == "tray":
    point = open_storage(2)
else:
    check("File → Open Recent → the storage, by the keyboard",
          choose_from_menu("f", storage.name, ("Open Recent",)))
    prompt = visible_window(f"Mount “{storage.name}”")
    check("the password prompt shows again", prompt is not None)
    type_text(password)
    key("Return")
    points = until(mounted_points, 30, 0.2)
    check("mounted again", bool(points))
    point = points[0] if points else None
if point is None:
    sys.exit(1)
if mode == "tray":
    check("the popover's row of the storage has an Eject button", click_row_eject(storage.stem))
else:
    screenshot("main-window-mounted-again")
    check("File → Eject All by the keyboard", choose_from_menu("f", "Eject All"))
check("Eject takes the volume out of the mount table", until(lambda: not mounted_points(), 15))
check("the storage's flag goes", until(lambda: not immutable(storage), 10))
if mode == "tray":
    check("the popover says “No mounted storages”", "No mounted storages" in popover_text("popover-ejected"))
    key("Escape")
else:
    check("the main window says “No mounted storages”",
          until(lambda: "No mounted storages" in shown_names("label"), 5))
    screenshot("main-window-ejected")

# Export a diagnostic report from the menu.
report = work / f"report-{mode}.zip"
if mode == "tray":
    check("the tray's menu offers Export Diagnostic Report…",
          tray_menu_choose("Export Diagnostic Report…", "tray-menu-report"))
else:
    check("Help → Export Diagnostic Report… by the keyboard", choose_from_menu("h", "Export Diagnostic Report…"))
chooser = visible_window("Export Diagnostic Report")
check("a file chooser asks where to save the report", chooser is not None)
if chooser is not None:
    screenshot("report-chooser")
    # The chooser proposes a name; the whole path replaces it.
    key("ctrl+a")
    type_text(str(report))
    key("Return")
check("the report appears", until(report.exists, 60, 0.3))
time.sleep(1)
readable = False
try:
    with zipfile.ZipFile(report) as archive:
        readable = archive.testzip() is None and bool(archive.namelist())
except (OSError, zipfile.BadZipFile):
    pass
check("it is a zip archive that reads back whole", readable)
screenshot("report-exported")
# The success alert: its default button shows the report in the file manager.
key("Return")
check("the file manager was asked to show the report",
      until(lambda: report.as_uri() in lines(items_shown), 10))

# Quit: the process ends with status 0.
if mode == "tray":
    check("the tray's menu offers Quit Tessarine Mount", tray_menu_choose("Quit Tessarine Mount", "tray-menu-quit"))
else:
    check("Tessarine Mount → Quit Tessarine Mount by the keyboard", choose_from_menu("t", "Quit Tessarine Mount"))
status = person.exit_status(app_process)
check(f"the process ends with status 0 (it ended with {status})", status == 0)
screenshot("quit")
sys.exit(1 if person.failures else 0)
