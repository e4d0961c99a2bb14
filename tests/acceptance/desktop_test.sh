#!/usr/bin/env bash
# The windowed application as it ships, used as a person uses it: the
# programs `cmake --install` puts under a prefix of this run, the installed
# protection service started as its unit starts it (with this run's socket,
# state and mount root), and a desktop of this run: Xvfb, Openbox, a session
# bus with the accessibility bus, a notification daemon (python3-dbusmock),
# gnome-keyring and the recording file manager of the C++ tests. Then
# desktop_steps.py twice: with a tray host (trayer), through the tray's icon
# and menu; and without one, by the keyboard alone through the main window's
# menu bar. Then desktop_administrator.sh: the settings window's protection
# switch, changed through polkit by a user who is not root, on a desktop of
# its own. Screenshots of each step go to build/logs/screenshots/.
#
# The build is TESSARINE_INSTALLED_BUILD_DIR when set (scripts/test: the
# release build), else TESSARINE_BUILD_DIR. Everything started here is
# stopped, unmounted and unflagged on any exit. Exit status: 0 all checks
# held, 1 one failed, 77 skipped (not root, no /dev/fuse, a program missing).
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${TESSARINE_INSTALLED_BUILD_DIR:-${TESSARINE_BUILD_DIR:-$source_root/build/release}}")

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the protection service runs as root"
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then skip "no /dev/fuse"; fi
# Debian's Python, which has the packages of scripts/install-deps.
python=/usr/bin/python3
for program in Xvfb xdotool xwininfo openbox trayer dbus-daemon gnome-keyring-daemon tesseract findmnt; do
  command -v "$program" >/dev/null || skip "$program is not installed (scripts/install-deps installs it)"
done
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed (scripts/install-deps installs it)"
for module in pyatspi PIL dbus gi dbusmock; do
  "$python" -c "import $module" 2>/dev/null || skip "$python cannot import $module (scripts/install-deps installs it)"
done

work=$(mktemp -d /tmp/tessarine-desktop-XXXXXX)
chmod 0755 "$work"
pids=()
source "$source_root/tests/acceptance/open_fuse_device.sh"
# Whether PID is still a process this script started: a pid kept from
# earlier may belong to another program by now (pids come round again within
# minutes on a busy machine, and a stray signal ended other test runs'
# services).
own_child() { [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ]; }
# Stops what this run started and still runs, newest first, each by its pid.
stop_started() {
  local index pid
  for ((index = ${#pids[@]} - 1; index >= 0; index--)); do
    pid=${pids[index]}
    own_child "$pid" || continue
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  pids=()
}
cleanup() {
  local status=$?
  set +e
  # The application is the steps' child: its program tells it.
  if [ -f "$work/app.pid" ] && [ "$(basename "$(readlink "/proc/$(cat "$work/app.pid")/exe")")" = tessarine-mount ]; then
    kill -KILL "$(cat "$work/app.pid")"
  fi
  local point pid
  while read -r point; do
    umount -l "$(printf '%b' "$point")"
  done < <(findmnt -rn -o TARGET | grep -F "$work/")
  for pid in $(pgrep -f "tessarinefs mount .*$work/"); do kill "$pid"; done
  stop_started
  [ -x "${guard_exe:-}" ] && "$guard_exe" --state-dir "$TESSARINE_GUARD_STATE_DIR" --release-all >/dev/null 2>&1
  find "$work" -xdev -type f -exec chattr -i {} + 2>/dev/null
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/*.log "$work"/administrator/*.log; do
      [ -f "$log" ] || continue
      echo "---- $(basename "$log") (last lines)"
      tail -n 15 "$log"
    done
  fi
  if [ -n "${administrator:-}" ]; then
    pkill -KILL -u "$administrator"
    for _ in $(seq 1 50); do userdel "$administrator" 2>/dev/null && break; sleep 0.1; done
  fi
  release_open_fuse_device
  [ -n "${owns_system_socket:-}" ] && rm -f "$system_socket"
  [ -n "${installed_policy:-}" ] && rm -f "$system_policy"
  rm -rf --one-file-system "$work"
  if [ -n "${system_bus_turn_holder:-}" ]; then
    pkill -P "$system_bus_turn_holder"
    kill "$system_bus_turn_holder" 2>/dev/null
  fi
  if [ -n "${desktop_turn_holder:-}" ]; then
    pkill -P "$desktop_turn_holder"
    kill "$desktop_turn_holder" 2>/dev/null
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# One desktop at a time on the machine: two test runs' desktops side by side
# lost their X server and keyring in the same minute. A process of its own
# holds the turn (ten minutes' wait at most), so that nothing this script
# starts keeps it past the run, and ends with this script however it ends.
mkdir -p /run/lock
exec {desktop_turn}< <(flock -x -w 600 -o /run/lock/tessarine-desktop.lock \
  sh -c 'echo held; exec tail -f --pid="$1" /dev/null' holder $$ || echo "waited ten minutes for another run's desktop")
desktop_turn_holder=$!
read -r turn <&"$desktop_turn"
[ "$turn" = held ] || echo "$turn"
# Starts a program in the background, in a session of its own, its output in
# $work/NAME.log; its pid is kept for the cleanup.
start() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.log" 2>&1 </dev/null &
  pids+=($!)
}

prefix=$work/prefix
libexec=$prefix/libexec/tessarine
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi
guard_exe=$libexec/tessarine-guard
export TESSARINE_GUARD_SOCKET=$work/guard/control.sock
export TESSARINE_GUARD_STATE_DIR=$work/guard/state
export TESSARINE_MOUNT_ROOT=$work/mnt
# Nothing may lead the installed application to the build's programs.
unset TESSARINE_GUARD_EXE TESSARINE_FS_EXE TVM_PASSWORD
mkdir -p "$work/guard" "$TESSARINE_MOUNT_ROOT"
start guard "$guard_exe" --socket "$TESSARINE_GUARD_SOCKET" --state-dir "$TESSARINE_GUARD_STATE_DIR" \
  --client-exe "$libexec/tessarine-mount" --mount-root "$TESSARINE_MOUNT_ROOT" --closed-storage-root "$work" \
  --log-stderr
for _ in $(seq 1 100); do
  "$prefix/bin/tessarine-mount" --storage-guard-status >/dev/null 2>&1 </dev/null && break
  sleep 0.1
done

# The sample: a FAT32 container of a small tree, as the acceptance makes them.
tree=$work/tree
mkdir -p "$tree/Notes/Übersicht"
printf 'Grüße\n' >"$tree/Notes/Übersicht/notiz.txt"
printf 'hello\n' >"$tree/README.txt"
head -c 100000 /dev/urandom >"$tree/Notes/data.bin"
mkdir -p "$work/storages"
TVM_PASSWORD=pw "$libexec/tessarine-fixture" container --fs fat32 --from "$tree" "$work/storages/Sample.tvc"

# The desktop. A user's own folders, fresh for each run of the application.
export LANG=C.UTF-8
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION WAYLAND_DISPLAY
# Xvfb takes a free display and writes its number.
setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
DISPLAY=:$(cat "$work/display")
export DISPLAY
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
start bus dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
for _ in $(seq 1 50); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.1; done
start window-manager openbox --sm-disable
start accessibility-bus /usr/libexec/at-spi-bus-launcher --launch-immediately
start notifications "$python" -m dbusmock --template notification_daemon
# The recording file manager is the one the C++ tests run: its script is taken
# from its one home.
"$python" - "$source_root/tests/support/file_manager_stand_in.h" >"$work/file_manager.py" <<'PY'
import re, sys
print(re.search(r'kScript = R"\((.*?)\)";', open(sys.argv[1]).read(), re.S).group(1))
PY
export DESKTOP_SHOWN_ITEMS=$work/shown-items DESKTOP_SHOWN_FOLDERS=$work/shown-folders
start file-manager "$python" "$work/file_manager.py" "$DBUS_SESSION_BUS_ADDRESS" "$DESKTOP_SHOWN_ITEMS" \
  "$DESKTOP_SHOWN_FOLDERS"
bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
for name in org.freedesktop.FileManager1 org.freedesktop.Notifications org.a11y.Bus; do
  for _ in $(seq 1 100); do bus_has "$name" && break; sleep 0.1; done
  bus_has "$name" || { echo "$name did not come on the session bus"; exit 1; }
done
# Qt speaks to the accessibility bus though no desktop setting asks it to.
export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

export DESKTOP_WORK=$work DESKTOP_TREE=$tree DESKTOP_STORAGE=$work/storages/Sample.tvc DESKTOP_PASSWORD=pw
export DESKTOP_PROGRAM=$prefix/bin/tessarine-mount
export DESKTOP_SCREENSHOTS=$source_root/build/logs/screenshots
mkdir -p "$DESKTOP_SCREENSHOTS"
rm -f "$DESKTOP_SCREENSHOTS"/desktop-*.png
# The steps' module is read from the checkout, which gets no byte code.
export PYTHONDONTWRITEBYTECODE=1
failed=0
for mode in tray keyboard; do
  home=$work/home-$mode
  mkdir -p "$home"
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
  # The user's keyring, unlocked with the empty password standard input gives.
  # No system bus: the daemon ends when the one it took goes away, as a test's
  # private system bus at the default socket does.
  start "keyring-$mode" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" \
    gnome-keyring-daemon --foreground --components=secrets --unlock
  keyring_pid=$!
  for _ in $(seq 1 100); do bus_has org.freedesktop.secrets && break; sleep 0.1; done
  tray_pid=
  if [ "$mode" = tray ]; then
    start tray trayer --edge top --align right --widthtype request --height 24 --transparent false
    tray_pid=$!
    for _ in $(seq 1 50); do xdotool search --classname '^panel$' >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  "$python" "$source_root/tests/acceptance/desktop_steps.py" "$mode" || failed=1
  rm -f "$work/app.pid"
  [ -z "$tray_pid" ] || ! own_child "$tray_pid" || kill "$tray_pid"
  ! own_child "$keyring_pid" || kill "$keyring_pid"
  for _ in $(seq 1 50); do bus_has org.freedesktop.secrets || break; sleep 0.1; done
done

# The settings window's protection switch, changed by a user who is not root
# through polkit (desktop_administrator.sh).
source "$source_root/tests/acceptance/desktop_administrator.sh"
administrator_pass || failed=1
[ "$failed" -eq 0 ]
