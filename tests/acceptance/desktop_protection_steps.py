"""The settings window's "Protect closed storage files" switch as a user who
is not root changes it, on a desktop of the user's own that desktop_test.sh
made: an administrator's password approves each change through polkit. The
desktop's polkit agent is played by answering_agent.py, a person at polkit's
text agent for the application's process. First the person declines (the
switch stays off and the window says why), then approves turning it on and,
after the window's confirmation, off again; the service's own status is read
beside each step.

    desktop_protection_steps.py

reads its places from the environment desktop_test.sh exports, prints one
line per check and exits 0 when every check held, 1 otherwise."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pyatspi

import desktop_person as person
from desktop_person import (check, choose_from_menu, descendants, focused_name, has, key, screenshot, shown_names,
                            until, visible_window, window_gone)

work = pathlib.Path(os.environ["DESKTOP_WORK"])
program = os.environ["DESKTOP_PROGRAM"]
agent_script = os.environ["DESKTOP_POLKIT_AGENT"]
administrator = os.environ["DESKTOP_ADMINISTRATOR"]
# In a file of the user's, not in an environment that arguments showed.
administrator_password = pathlib.Path(os.environ["DESKTOP_ADMINISTRATOR_PASSWORD_FILE"]).read_text().strip()
title = "Tessarine Mount"
person.work = work
person.shots = pathlib.Path(os.environ["DESKTOP_SCREENSHOTS"])
person.prefix = "desktop-administrator"
person.title = title

SWITCH = "Protect closed storage files"
OFF = "Closed-storage protection is off. The files of open storages stay immutable."
ON = "Storage protection is working."
DECLINED = "Administrator authorization was not granted."
TURN_OFF = "Turn Off Closed-Storage Protection"

def service_enabled():
    """What the protection service itself holds, or None without an answer."""
    said = subprocess.run([program, "--storage-guard-status"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    try:
        return json.loads(said.stdout).get("desiredEnabled")
    except ValueError:
        return None


def switch():
    app = person.application()
    if app is None:
        return None
    return next((n for n in descendants(app) if n.getRoleName() == "check box" and n.name == SWITCH and
                 has(n, pyatspi.STATE_SHOWING)), None)


def switch_shows(checked, status):
    """The switch enabled, checked or not, with `status` beside it."""
    found = switch()
    return (found is not None and has(found, pyatspi.STATE_ENABLED) and
            has(found, pyatspi.STATE_CHECKED) == checked and status in shown_names("label"))


def tab_to(name):
    for _ in range(40):
        if focused_name() == name:
            return True
        key("Tab")
        time.sleep(0.1)
    return focused_name() == name


class Agent:
    """The person at polkit's agent for the application's process, answering
    with the administrator's password or declining."""

    def __init__(self, answers):
        self.report = work / f"agent-{'answers' if answers else 'declines'}"
        environment = dict(os.environ)
        if answers:
            environment["TESSARINE_AGENT_PASSWORD"] = administrator_password
        self.process = subprocess.Popen(
            ["/usr/bin/python3", agent_script, str(self.report), administrator,
             "--password" if answers else "--decline", "--agent", str(app_process.pid)],
            env=environment, stdin=subprocess.DEVNULL)

    def steps(self):
        return self.report.read_text().split() if self.report.exists() else []

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


# The application as the launcher starts it, without a tray host.
app_log = open(work / "app-administrator.log", "w")
app_process = subprocess.Popen([program], cwd=os.environ["HOME"], stdin=subprocess.DEVNULL, stdout=app_log,
                               stderr=subprocess.STDOUT)
(work / "app.pid").write_text(str(app_process.pid))
print(f"== administrator: started {program} (pid {app_process.pid}) as a user who is not root", flush=True)
check("the application's objects appear on the accessibility bus", until(person.application, 20, 0.3) is not None)
check("the main window shows", visible_window(title) is not None)
check("the service holds protection off", service_enabled() is False)

declining = Agent(answers=False)
check("polkit has the agent for the application", until(lambda: "registered" in declining.steps(), 15))
check(f"{title} → Settings… by the keyboard", choose_from_menu("t", "Settings…"))
check("the Settings window shows", visible_window("Settings") is not None)
check("the switch is enabled and off, with the service's status beside it",
      until(lambda: switch_shows(False, OFF), 15))
screenshot("settings-protection-off")

# Declined: nothing changes, and the window says why.
check("Tab reaches the switch", tab_to(SWITCH))
key("space")
check("the agent asks for the password, and the person declines",
      until(lambda: "declined" in declining.steps(), 30))
check(f"the window says “{DECLINED}”", until(lambda: DECLINED in shown_names("label"), 30))
check("the switch stays off", switch_shows(False, OFF))
check("the service still holds protection off", service_enabled() is False)
screenshot("settings-authorization-declined")
declining.stop()

# Approved: on.
answering = Agent(answers=True)
check("polkit has the answering agent", until(lambda: "registered" in answering.steps(), 15))
check("the keyboard is still on the switch", focused_name() == SWITCH)
key("space")
check("the agent asks, and the administrator's password is typed", until(lambda: "answered" in answering.steps(), 30))
check(f"the switch turns on, with “{ON}” beside it", until(lambda: switch_shows(True, ON), 30))
check(f"and no “{DECLINED}”", DECLINED not in shown_names("label"))
check("the service holds protection on", service_enabled() is True)
check("the keyboard stays on the switch", focused_name() == SWITCH)
screenshot("settings-protection-on")

# Off again, after the window's confirmation.
key("space")
check("a confirmation asks first", until(lambda: TURN_OFF in shown_names("push button"), 10))
screenshot("settings-turn-off-confirmation")
check(f"Tab reaches “{TURN_OFF}”", tab_to(TURN_OFF))
key("space")
check(f"the switch turns off, with “{OFF}” beside it", until(lambda: switch_shows(False, OFF), 30))
check("the service holds protection off again", service_enabled() is False)
screenshot("settings-protection-off-again")
answering.stop()

key("ctrl+w")
check("Ctrl+W closes the Settings window", window_gone("Settings"))
# The keyboard goes back to the main window, as a person's click gives it; a
# loaded machine's window manager may not have given it yet.
main_window = visible_window(title)
if main_window:
    subprocess.run(["xdotool", "windowactivate", "--sync", main_window], capture_output=True)
check("Tessarine Mount → Quit Tessarine Mount by the keyboard",
      choose_from_menu("t", "Quit Tessarine Mount") or choose_from_menu("t", "Quit Tessarine Mount"))
status = person.exit_status(app_process)
check(f"the process ends with status 0 (it ended with {status})", status == 0)
sys.exit(1 if person.failures else 0)
