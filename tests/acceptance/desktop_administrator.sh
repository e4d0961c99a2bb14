# Sourced by desktop_test.sh after its passes as root, whose service, start
# and clean-up it uses: the settings window's protection switch as a user who
# is not root changes it. The user is an administrator (Debian's polkit rules
# name group sudo) with a password of this run. The real polkitd runs on a
# system bus of this run at the default socket, the one polkit's setuid
# helper reaches; one test of the machine holds it at a time (the C++ polkit
# tests take the same lock). The user's desktop is a display of its own with
# session and accessibility buses run as the user, where
# desktop_protection_steps.py takes the steps as that user.

system_socket=/run/dbus/system_bus_socket
system_policy=/usr/share/polkit-1/actions/com.ombrix.tessarinemount.policy

# Answers 0 when every check held or the pass could not run here (it says
# why), 1 otherwise.
administrator_pass() {
  local program turn
  echo "== administrator: the protection switch through polkit"
  for program in /usr/lib/polkit-1/polkitd pkttyagent pkaction gdbus runuser useradd chpasswd; do
    if ! command -v "$program" >/dev/null; then
      echo "skipped: $program is not installed (scripts/install-deps installs it)"
      return 0
    fi
  done
  exec {system_bus_turn}< <(flock -x -w 600 -o /run/lock/tessarine-system-bus.lock \
    sh -c 'echo held; exec tail -f --pid="$1" /dev/null' holder $$ ||
    echo "waited ten minutes for another test's system bus")
  system_bus_turn_holder=$!
  read -r turn <&"$system_bus_turn"
  [ "$turn" = held ] || { echo "$turn"; return 1; }
  if [ -e "$system_socket" ]; then
    echo "skipped: a system bus already listens at $system_socket (the pass starts its own there, with a polkitd of its own)"
    return 0
  fi
  local ours=$prefix/share/polkit-1/actions/com.ombrix.tessarinemount.policy
  if [ ! -e "$system_policy" ]; then
    cp "$ours" "$system_policy" && installed_policy=1
  elif ! cmp -s "$ours" "$system_policy"; then
    echo "skipped: an installed $system_policy differs from this build's"
    return 0
  fi

  cat >"$work/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$system_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
<allow user="*"/></policy></busconfig>
EOF
  owns_system_socket=1
  start system-bus dbus-daemon --config-file="$work/system-bus.conf" --nofork
  for _ in $(seq 1 100); do [ -S "$system_socket" ] && break; sleep 0.1; done
  [ -S "$system_socket" ] || { echo "the system bus did not start"; return 1; }
  chmod 0666 "$system_socket"
  start polkitd /usr/lib/polkit-1/polkitd --no-debug
  gdbus wait --system --timeout 20 org.freedesktop.PolicyKit1 || { echo "polkitd did not take its name"; return 1; }
  # polkitd reads new actions a moment after they appear.
  local known=
  for _ in $(seq 1 100); do
    pkaction --action-id com.ombrix.tessarinemount.guard.modify-protection >/dev/null 2>&1 && known=1 && break
    sleep 0.1
  done
  [ -n "$known" ] || { echo "polkitd does not know the project's actions"; return 1; }

  administrator=tda$$
  local home=$work/home-administrator
  # Another program may hold the account files for a moment: tried again.
  for _ in $(seq 1 50); do
    useradd --create-home --home-dir "$home" --shell /bin/sh --no-user-group --groups sudo "$administrator" \
      2>/dev/null && break
    sleep 0.1
  done
  id -u "$administrator" >/dev/null 2>&1 || { echo "useradd $administrator failed"; return 1; }
  local steps=$work/administrator
  mkdir -p "$steps/screenshots"
  cp "$source_root"/tests/acceptance/desktop_{person,protection_steps}.py \
    "$source_root/tests/support/polkit/answering_agent.py" "$steps/"
  # In a file of the user's: the arguments of every process show to all.
  (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$steps/password")
  chpasswd <<<"$administrator:$(cat "$steps/password")"
  local runtime=$steps/runtime
  mkdir -m 0700 "$runtime"
  chown -R "$administrator:" "$steps"

  # The user's mounts, which the window checks for, need /dev/fuse as Debian
  # leaves it.
  hold_open_fuse_device
  local display_file=$work/administrator-display
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >"$work/xvfb-administrator.log" \
    2>&1 </dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "Xvfb did not start"; return 1; }
  # The user's own environment: nothing of root's but the service's socket.
  local as_administrator=(runuser -u "$administrator" -- env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8
    DISPLAY=":$(cat "$display_file")" XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
    QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 PYTHONDONTWRITEBYTECODE=1
    TESSARINE_GUARD_SOCKET="$TESSARINE_GUARD_SOCKET")
  start bus-administrator "${as_administrator[@]}" dbus-daemon --session --nofork --address="unix:path=$runtime/bus"
  for _ in $(seq 1 50); do [ -S "$runtime/bus" ] && break; sleep 0.1; done
  start window-manager-administrator "${as_administrator[@]}" openbox --sm-disable
  start accessibility-bus-administrator "${as_administrator[@]}" /usr/libexec/at-spi-bus-launcher --launch-immediately
  local ready=
  for _ in $(seq 1 100); do
    "${as_administrator[@]}" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true" && ready=1 && break
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "the user's accessibility bus did not start"; return 1; }

  local status=0
  "${as_administrator[@]}" DESKTOP_WORK="$steps" DESKTOP_PROGRAM="$DESKTOP_PROGRAM" \
    DESKTOP_POLKIT_AGENT="$steps/answering_agent.py" DESKTOP_ADMINISTRATOR="$administrator" \
    DESKTOP_ADMINISTRATOR_PASSWORD_FILE="$steps/password" DESKTOP_SCREENSHOTS="$steps/screenshots" \
    /usr/bin/python3 "$steps/desktop_protection_steps.py" || status=1
  cp "$steps"/screenshots/*.png "$DESKTOP_SCREENSHOTS/" 2>/dev/null
  return "$status"
}
