#!/usr/bin/env python3
"""A person at polkit's text agent, for tests.

    answering_agent.py REPORT ADMIN (--password | --decline) --agent PID
    answering_agent.py REPORT ADMIN (--password | --decline) -- COMMAND...

The first runs pkttyagent for process PID on a terminal of its own; the second
runs COMMAND on a terminal of its own, where the text agent that COMMAND starts
asks. Either way it answers as a person would: picks ADMIN when several
administrators are offered, then types the password of
TESSARINE_AGENT_PASSWORD, or declines at the password prompt (--decline: closes
the agent it runs, or types a wrong password to the program's). Each step is a line of REPORT: "registered" once polkit has the
agent (--agent), then for each question "asked", "answered" or "declined", and
"complete" or "failed" as the agent prints it. Ends when the program does, with
its exit status, or on SIGTERM.
"""

import os
import pty
import re
import select
import signal
import sys


def main():
    report_path, admin, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    password = os.environ.pop("TESSARINE_AGENT_PASSWORD", None) if mode == "--password" else None
    report = open(report_path, "a", buffering=1)
    ready_read = None
    if sys.argv[4] == "--agent":
        ready_read, ready_write = os.pipe()
        command = ["/usr/bin/pkttyagent", "--process", sys.argv[5], "--notify-fd", str(ready_write)]
    else:
        command = sys.argv[5:]
    child, terminal = pty.fork()
    if child == 0:
        if ready_read is not None:
            os.close(ready_read)
            os.set_inheritable(ready_write, True)
        os.execv(command[0], command)
    if ready_read is not None:
        os.close(ready_write)
    signal.signal(signal.SIGTERM, lambda *_: (os.kill(child, signal.SIGKILL), sys.exit(0)))

    seen = ""
    while True:
        readable = [terminal] + ([ready_read] if ready_read is not None else [])
        ready, _, _ = select.select(readable, [], [], 300)
        if not ready:
            break
        if ready_read in ready and not os.read(ready_read, 64):
            os.close(ready_read)
            ready_read = None
            report.write("registered\n")
        if terminal not in ready:
            continue
        try:
            chunk = os.read(terminal, 4096).decode(errors="replace")
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        choice = re.search(r"Choose identity to authenticate as \(1-\d+\):", seen)
        if choice:
            offered = re.findall(r"^\s*(\d+)\.\s+(\S+)", seen[:choice.start()], re.M)
            number = next((n for n, name in offered if name == admin), "1")
            os.write(terminal, (number + "\n").encode())
            seen = seen[choice.end():]
        if "Password:" in seen:
            report.write("asked\n")
            seen = seen[seen.index("Password:") + len("Password:"):]
            if password is None:
                report.write("declined\n")
                if command[0] == "/usr/bin/pkttyagent":
                    break
                # Ctrl+C would end the program as well: the person gets the
                # password wrong instead.
                os.write(terminal, b"not the password\n")
            else:
                os.write(terminal, (password + "\n").encode())
                report.write("answered\n")
        for text, step in (("AUTHENTICATION COMPLETE", "complete"), ("AUTHENTICATION FAILED", "failed")):
            if text in seen:
                report.write(step + "\n")
                seen = seen[seen.index(text) + len(text):]
    if command[0] == "/usr/bin/pkttyagent":
        os.kill(child, signal.SIGKILL)
    _, status = os.waitpid(child, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


if __name__ == "__main__":
    main()
