"""What a person does at an X desktop, for the desktop test: keys and
clicks through xdotool, windows found by title, accessible objects read
through AT-SPI, and the words a part of the screen shows read by tesseract,
for popups (menus, the tray's popover), which Qt leaves out of AT-SPI.
Screenshots go to a folder, numbered in the order taken."""

import os
import pathlib
import shutil
import subprocess
import time

import pyatspi
from PIL import Image, ImageGrab, ImageOps

# Set by the caller: a scratch folder, the screenshot folder, the prefix of
# the screenshots' names and the application's accessible name.
work = pathlib.Path("/tmp")
shots = pathlib.Path("/tmp")
prefix = "desktop"
title = ""
shot_number = 0


# The steps' report: one line per check; `failures` counts the failed ones.
failures = 0


def check(what, held):
    global failures
    print(f"  {'ok  ' if held else 'FAIL'}  {what}", flush=True)
    if not held:
        failures += 1
    return held


def exit_status(process, seconds=15):
    """The process's exit status once it ends, None when it runs on."""
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        return None


def until(condition, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def screenshot(what):
    global shot_number
    shot_number += 1
    path = shots / f"{prefix}-{shot_number:02d}-{what}.png"
    ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(path)
    print(f"        screenshot {path.name}", flush=True)
    return path


def probe(number=0):
    """A look at the screen while waiting, kept only when it shows the step."""
    path = work / f"probe-{number}.png"
    ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(path)
    return path


def keep(picture, what):
    global shot_number
    shot_number += 1
    path = shots / f"{prefix}-{shot_number:02d}-{what}.png"
    shutil.copyfile(picture, path)
    print(f"        screenshot {path.name}", flush=True)
    return path


# Keys and text through the X server, as a keyboard types them.
def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "80", *keys], check=True)
    time.sleep(0.3)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)


def click(x, y, button=1):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], check=True)
    time.sleep(0.5)


def visible_window(name, seconds=15):
    """The id of a visible window whose title is `name`, once one shows."""
    def find():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                               capture_output=True, text=True).stdout.split()
        return found[-1] if found else None
    return until(find, seconds, 0.2)


def window_gone(name, seconds=10):
    return until(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                                            capture_output=True, text=True).stdout.split(), seconds)


# The words the screen shows in a box, read by tesseract off a picture three
# times the size: (word, centre x, centre y, line) in screen coordinates.
def words(picture, box=None):
    image = Image.open(picture).convert("L")
    left, top = (box[0], box[1]) if box else (0, 0)
    if box:
        image = image.crop(box)
    # Only what is drawn on the black root window, contrast stretched: grey
    # text on the light popover reads then.
    drawn = image.point(lambda v: 255 if v > 100 else 0).getbbox()
    if drawn is None:
        return []
    image = ImageOps.autocontrast(image.crop(drawn))
    left, top = left + drawn[0], top + drawn[1]
    image = image.resize((image.width * 3, image.height * 3), Image.LANCZOS)
    scaled = work / "ocr.png"
    image.save(scaled)
    table = subprocess.run(["tesseract", str(scaled), "-", "tsv"], capture_output=True,
                           text=True).stdout.splitlines()[1:]
    found = []
    for row in table:
        cells = row.split("\t")
        if len(cells) == 12 and cells[11].strip():
            x, y, w, h = (int(cells[i]) for i in (6, 7, 8, 9))
            found.append((cells[11].strip(), left + (x + w // 2) // 3, top + (y + h // 2) // 3,
                          tuple(cells[1:5])))
    return found


def text_of(picture, box=None):
    return " ".join(entry[0] for entry in words(picture, box))


def plain(word):
    return "".join(c for c in word.lower() if c.isalnum())


def click_words(picture, phrase, button=1):
    """Clicks the first word of `phrase` where a line of the screen shows the
    whole phrase (an ellipsis reads as dots)."""
    wanted = [plain(w) for w in phrase.split()]
    found = words(picture)
    for index in range(len(found) - len(wanted) + 1):
        run = found[index:index + len(wanted)]
        if len({entry[3] for entry in run}) == 1 and [plain(entry[0]) for entry in run] == wanted:
            click(run[0][1], run[0][2], button)
            return True
    return False


# AT-SPI: the application's accessible objects.
def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        child = desktop.getChildAtIndex(index)
        if child is not None and child.name == title:
            return child
    return None


def descendants(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from descendants(child)


def has(node, state):
    return node.getState().contains(state)


def shown_names(role=None):
    app = application()
    if app is None:
        return []
    return [n.name for n in descendants(app)
            if has(n, pyatspi.STATE_SHOWING) and (role is None or n.getRoleName() == role)]


def focused_name():
    app = application()
    if app is None:
        return None
    names = [n.name for n in descendants(app) if has(n, pyatspi.STATE_FOCUSED) and n.getRoleName() != "menu item"]
    return names[-1] if names else None


def choose_from_menu(menu_key, item, path=()):
    """Opens a menu of the menu bar with Alt and its letter, then moves with
    the arrow keys to `item` (through the submenus of `path`) and presses
    Return: the keyboard alone."""
    key(f"alt+{menu_key}")
    for step in (*path, item):
        def active():
            app = application()
            return app is not None and any(n.getRoleName() == "menu item" and n.name == step and
                                           has(n, pyatspi.STATE_FOCUSED) for n in descendants(app))
        for _ in range(20):
            if active():
                break
            key("Down")
        if not active():
            key("Escape", "Escape", "Escape")
            return False
        if step != item:
            key("Right")
    key("Return")
    return True
