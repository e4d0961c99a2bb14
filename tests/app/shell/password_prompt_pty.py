"""The command-line password prompt on a terminal: the prompt on standard
error, nothing echoed, echo back afterwards and after SIGINT or SIGTERM.

Usage: password_prompt_pty.py SCRIPTED_EXECUTABLE SCRATCH_FOLDER
Prints one line per failure and exits 1 when there is any."""

import fcntl
import json
import os
import select
import signal
import sys
import termios

exe, folder = sys.argv[1], sys.argv[2]
report = os.path.join(folder, "pty-report")
# The command asks for a password only for a storage file that is there.
storage = os.path.join(folder, "x.tvc")
open(storage, "wb").close()
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def start(error_pipe=None):
    """The mount on a new terminal; its standard error on the terminal, or
    on `error_pipe` (a pipe's write end) when given."""
    master, slave = os.openpty()
    env = {k: v for k, v in os.environ.items() if k not in ("TVM_PASSWORD", "DISPLAY", "WAYLAND_DISPLAY")}
    env["TESSARINE_SCRIPT_REPORT"] = report
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.dup2(slave, 0)
            os.dup2(error_pipe if error_pipe is not None else slave, 2)
            devnull = os.open("/dev/null", os.O_WRONLY)
            os.dup2(devnull, 1)
            os.execve(exe, [exe, "--mount", storage], env)
        finally:
            os._exit(127)
    return pid, master, slave


def read_until(master, marker):
    """What the terminal shows until `marker` (or until the child is gone)."""
    seen = b""
    while marker not in seen:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def drain(master):
    """What the terminal still holds, once the child is gone."""
    seen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0)
        if not ready:
            return seen
        try:
            chunk = os.read(master, 1024)
        except OSError:
            return seen
        if not chunk:
            return seen
        seen += chunk


# A typed password: the prompt on standard error, no echo, echo back, the
# password reaches the mount.
error_read, error_write = os.pipe()
pid, master, slave = start(error_write)
os.close(error_write)
prompt = read_until(error_read, b"Password: ")
check(prompt == b"Password: ", "no prompt on standard error: %r" % prompt)
check(not echo_on(slave), "echo is on while the prompt waits")
os.write(master, b"s3cret word\n")
_, status = os.waitpid(pid, 0)
shown = b""
rest = drain(master)
os.close(error_read)
check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "mount status %r" % status)
check(b"s3cret" not in shown + rest, "the password was echoed: %r" % (shown + rest))
check(echo_on(slave), "echo stays off after the prompt")
try:
    with open(report) as f:
        entries = [json.loads(line) for line in f]
    check(len(entries) == 1 and entries[0]["password"] == "s3cret word", "mount got %r" % entries)
except OSError:
    check(False, "no mount call")
os.close(master)
os.close(slave)

# A signal at the prompt ends the process with echo back on.
for sig in (signal.SIGINT, signal.SIGTERM):
    pid, master, slave = start()
    shown = read_until(master, b"Password: ")
    check(not echo_on(slave), "echo is on at the prompt before %s" % sig.name)
    os.kill(pid, sig)
    _, status = os.waitpid(pid, 0)
    check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, "%s ended it with %r" % (sig.name, status))
    check(echo_on(slave), "echo stays off after %s" % sig.name)
    os.close(master)
    os.close(slave)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
