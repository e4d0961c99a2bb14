#!/usr/bin/env bash
# The main job's acceptance, as root, with the real protection service and
# the real tessarinefs: the sample storage, then one source tree as FAT16,
# FAT32, exFAT and NTFS containers and an archive, mounted, compared,
# protected and ejected; paths typed from another folder, what cannot be
# mounted, a wrong password, damaged storages, two copies of one container,
# a user who is not root and sudo for a user.
#
# TESSARINE_MAIN_JOB_ROAD chooses the programs the table runs through:
#   scripts    (default) scripts/run, which starts the build's service;
#   installed  `cmake --install` of the build under a prefix of this run,
#              its service started as its systemd unit starts it, and the
#              table run through PREFIX/bin/tessarine-mount (the sample and
#              scripts/run's own messages are left to the other road).
# TESSARINE_BUILD_DIR chooses the build (default build/release; scripts/run
# configures and builds it when it is new); the installed road installs
# TESSARINE_INSTALLED_BUILD_DIR instead when it is set (scripts/test: the
# release build, whatever build runs the tests). The protection service, its
# state, the mount root and the sample live in a folder of this run, so a
# service of the system is left alone. Everything started here is stopped,
# unmounted and unflagged on any exit. Exit status: 0 all checks held, 1 one
# failed, 77 skipped (not root, or no /dev/fuse).
set -euo pipefail
started=$(date +%s)
source_root=$(cd "$(dirname "$0")/../.." && pwd)
run=$source_root/scripts/run

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the protection service runs as root"
  exit 77
fi
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
  echo "skipped: no /dev/fuse"
  exit 77
fi

road=${TESSARINE_MAIN_JOB_ROAD:-scripts}
case "$road" in
  scripts | installed) ;;
  *)
    echo "TESSARINE_MAIN_JOB_ROAD is scripts or installed, not “$road”" >&2
    exit 2
    ;;
esac
if [ "$road" = installed ] && [ -n "${TESSARINE_INSTALLED_BUILD_DIR:-}" ]; then
  TESSARINE_BUILD_DIR=$TESSARINE_INSTALLED_BUILD_DIR
fi
build=$(realpath -m "${TESSARINE_BUILD_DIR:-$source_root/build/release}")
export TESSARINE_BUILD_DIR=$build
guard_exe=$build/guard/tessarine-guard
fixture_exe=$build/tests/support/fixture/tool/tessarine-fixture
work=$(mktemp -d /tmp/tessarine-acceptance-XXXXXX)
chmod 0755 "$work"
export TESSARINE_GUARD_SOCKET=$work/guard/control.sock
export TESSARINE_GUARD_STATE_DIR=$work/guard/state
export TESSARINE_MOUNT_ROOT=$work/mnt
export XDG_DATA_HOME=$work/data
unset TVM_PASSWORD
mkdir -p "$TESSARINE_MOUNT_ROOT" "$work/storages"

watcher=
user=
source "$source_root/tests/acceptance/open_fuse_device.sh"
# The service a row of the default configuration started on the default
# socket; stopped, and its binds and flags released, when the run ends.
default_guard_pid=
# The machine's protection switch as it was, when a row changed it: put back
# when the run ends ("none": there was no such file).
default_preferences=/var/lib/tessarine-guard/preferences.json
saved_default_preferences=
restore_default_preferences() {
  case $saved_default_preferences in
    "") return 0 ;;
    none) rm -f "$default_preferences" ;;
    *) printf '%s\n' "$saved_default_preferences" >"$default_preferences" ;;
  esac
  saved_default_preferences=
}
# Whether process PID still runs a program of base name NAME: a pid kept from
# earlier may belong to another program by now (pids come round again within
# minutes on a busy machine).
runs_program() { [ "$(basename "$(readlink "/proc/$1/exe" 2>/dev/null)")" = "$2" ]; }
stop_default_guard() {
  [ -n "$default_guard_pid" ] || return 0
  if runs_program "$default_guard_pid" tessarine-guard; then
    kill "$default_guard_pid"
  else
    echo "  the default service (process $default_guard_pid) had ended"
  fi
  for _ in $(seq 1 100); do kill -0 "$default_guard_pid" 2>/dev/null || break; sleep 0.1; done
  # It keeps the entries of files it cannot find (a drive unplugged, say),
  # and answers so: the checks look at this run's files themselves.
  "$guard_exe" --release-all >/dev/null 2>&1 || true
  default_guard_pid=
}
# What those rows make on the machine (the service's folders, root's mount
# root) goes again when it was not there before.
default_places=(/run/tessarine-guard /var/lib/tessarine-guard /media/root)
new_default_places=()
note_default_places() {
  local place
  for place in "${default_places[@]}"; do [ -e "$place" ] || new_default_places+=("$place"); done
}
remove_new_default_places() {
  local place
  for place in "${new_default_places[@]}"; do rm -rf --one-file-system "$place"; done
  new_default_places=()
}
# The zram devices this run took as drives; reset when it ends.
zram_drives=()
cleanup() {
  local status=$?
  set +e
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  if [ -n "$user" ]; then
    local uid
    uid=$(id -u "$user")
    pkill -KILL -u "$uid"
    for _ in $(seq 1 50); do userdel "$user" 2>/dev/null && break; sleep 0.1; done
    rm -rf /dev/shm/tessarine-"$uid" /dev/shm/tessarine-"$uid"-*
  fi
  release_open_fuse_device
  if [ -n "${kernel_caches_holder:-}" ]; then
    pkill -P "$kernel_caches_holder"
    kill "$kernel_caches_holder" 2>/dev/null
  fi
  local point pid drive
  while read -r point; do
    umount -l "$(printf '%b' "$point")"
  done < <(findmnt -rn -o TARGET | grep -F "$work/")
  for drive in "${zram_drives[@]}"; do
    umount -l "/dev/zram$drive" 2>/dev/null
    echo 1 >"/sys/block/zram$drive/reset" 2>/dev/null
  done
  for pid in $(pgrep -f "tessarinefs mount .*$work/"); do kill "$pid"; done
  if [ -f "$work/guard/guard.pid" ] && runs_program "$(cat "$work/guard/guard.pid")" tessarine-guard; then
    pid=$(cat "$work/guard/guard.pid")
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -x "$guard_exe" ] && "$guard_exe" --state-dir "$TESSARINE_GUARD_STATE_DIR" --release-all >/dev/null 2>&1
  stop_default_guard
  restore_default_preferences
  remove_new_default_places
  # Whatever flag is still set in this run's folder goes with it.
  find "$work" -xdev -type f -exec chattr -i {} + 2>/dev/null
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Test runs on one machine share the kernel's caches, as
# tests/support/kernel_caches_share.h says: the drives' FUSE file systems
# renumber a file the kernel forgot, so this run holds a share of the lock
# that another run's cache drop takes whole. A process of its own holds it,
# so that no service this script starts keeps it past the run, and ends with
# this script however it ends.
mkdir -p /run/lock
exec {kernel_caches_held}< <(flock -s -o /run/lock/tessarine-kernel-caches.lock \
  sh -c 'echo held; exec tail -f --pid="$1" /dev/null' holder $$)
kernel_caches_holder=$!
read -r _ <&"$kernel_caches_held"

if [ "$road" = installed ]; then
  prefix=$work/prefix
  libexec=$prefix/libexec/tessarine
  if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    exit 1
  fi
  run=$prefix/bin/tessarine-mount
  guard_exe=$libexec/tessarine-guard
  fixture_exe=$libexec/tessarine-fixture
  # Nothing may lead the installed client to the build's programs.
  unset TESSARINE_GUARD_EXE TESSARINE_FS_EXE
  # The service as its unit starts it, with this run's socket, state, mount
  # root and closed storages.
  mkdir -p "$work/guard"
  setsid "$guard_exe" --socket "$TESSARINE_GUARD_SOCKET" --state-dir "$TESSARINE_GUARD_STATE_DIR" \
    --client-exe "$libexec/tessarine-mount" --mount-root "$TESSARINE_MOUNT_ROOT" --closed-storage-root "$work" \
    --log-stderr \
    >"$work/guard/guard.log" 2>&1 </dev/null &
  echo $! >"$work/guard/guard.pid"
  for _ in $(seq 1 100); do
    "$run" --storage-guard-status >/dev/null 2>&1 </dev/null && break
    sleep 0.1
  done
fi

passed=0
failed=0
last_check=$(date +%s%N)
# One line per check, with the seconds since the one before.
check() {
  local what=$1 verdict now
  shift
  if "$@"; then
    passed=$((passed + 1))
    verdict="ok  "
  else
    failed=$((failed + 1))
    verdict=FAIL
  fi
  now=$(date +%s%N)
  printf '  %s  %5.1f s  %s\n' "$verdict" "$(((now - last_check) / 1000000))e-3" "$what"
  last_check=$now
}
section() { echo "== $* ($(($(date +%s) - started)) s)"; }

# Runs scripts/run with the arguments: its standard output in $out, its
# standard error in $err, its status in $status.
out=
err=
status=0
run_main() {
  status=0
  out=$("$run" "$@" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
}
# The same with the password in TVM_PASSWORD.
run_main_with() {
  local password=$1
  shift
  status=0
  out=$(TVM_PASSWORD=$password "$run" "$@" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
}
contains() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
# The line after the activity log.
last_line() { tail -n 1 <<<"$1"; }
# Some line of the activity log, not blank, before the last line.
log_before_last() { head -n -1 <<<"$1" | grep -q '[^[:space:]]'; }
immutable() { lsattr -d "$1" 2>/dev/null | awk '{print $1}' | grep -q i; }
not_immutable() { ! immutable "$1"; }
flag_gone_within_10s() {
  for _ in $(seq 1 100); do
    not_immutable "$1" && return 0
    sleep 0.1
  done
  return 1
}
no_mount_under_root() { ! findmnt -rn -o TARGET | grep -qF "$TESSARINE_MOUNT_ROOT/"; }
# The folders below the mount root; a failed mount adds none.
mount_root_listing() { ls -A "$TESSARINE_MOUNT_ROOT"; }
mount_root_unchanged() { [ "$(mount_root_listing)" = "$1" ]; }
no_host_process() { ! pgrep -f "tessarinefs mount .*$work/" >/dev/null; }
is_mounted() { findmnt -rn -o TARGET | grep -qxF "$1"; }
# Loop devices over a file of this run (its storages, the mount root): the
# watcher notes them the moment they appear.
loops_now() { losetup -l -n --raw -O NAME,BACK-FILE | grep -F "$work/" || true; }
watch_loops() {
  local file backing
  while :; do
    for file in /sys/block/loop*/loop/backing_file; do
      backing=$(cat "$file" 2>/dev/null) || continue
      case "$backing" in "$work"/*) echo "${file%/loop/backing_file} $backing" >>"$work/loops" ;; esac
    done
    sleep 0.05
  done
}
# The volume manager's reason names the storage and never reads as a wrong
# password: the container's header opens, its file system is cut away; a cut
# archive cannot be read. Never an engine code.
reason_of_damage() {
  [[ "$1" != *"engine code"* ]] || return 1
  case "$2" in
    Damaged) [ "$1" = "error: “Damaged” cannot be opened: The storage was unlocked, but its file system could not be opened. (file SDK code -3)" ] ;;
    *) [[ "$1" == "error: “$2” cannot be read: "* || "$1" == "error: “$2” is not a Tessarine storage "* ]] ;;
  esac
}
no_loop_device() { [ -z "$(loops_now)" ] && [ ! -s "$work/loops" ]; }

watch_loops &
watcher=$!

if [ "$road" = scripts ]; then
  section "scripts/run without arguments, build $build"
  run_main
  echo "$out$err" | sed 's/^/    | /'
  check "first run exits 0" [ "$status" -eq 0 ]
  check "first run starts the protection service" contains "$out" "Started the protection service"
  check "first run makes the sample storage" contains "$out" "Made the sample storage $XDG_DATA_HOME/tessarine/sample/Sample.tvc"
  sample_point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
  check "the sample is mounted under the mount root" is_mounted "$sample_point"
  check "it says how to eject it" contains "$out" "Eject it with: scripts/run --eject \"$sample_point\""
  check "the sample holds its text files" test -f "$sample_point/README.txt" -a -f "$sample_point/Notes/eject.txt"

  run_main
  check "second run exits 0" [ "$status" -eq 0 ]
  check "second run reuses the service" lacks "$out" "Started the protection service"
  check "second run reuses the sample" lacks "$out" "Made the sample storage"
  check "second run finds the sample mounted" contains "$out" "The sample storage is already mounted at $sample_point"
  run_main --eject "$sample_point"
  check "the sample ejects" [ "$status" -eq 0 ]
  check "and says so" [ "$out" = "ejected $sample_point; local in-use mark cleanup complete" ]

  section "not root, no protection service"
  status=0
  out=$(runuser -u nobody -- env TESSARINE_BUILD_DIR="$build" TESSARINE_GUARD_SOCKET="$work/none/control.sock" \
    "$run" --mount "$work/storages/none.tvc" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
  check "exits 1" [ "$status" -eq 1 ]
  check "says on stderr that the service is not running" [ "$err" = \
    "The protection service is not running. Run scripts/run as root, or start tessarine-guard as root." ]
  check "and nothing on stdout" [ -z "$out" ]
else
  section "the installed service, prefix $prefix"
  guard_answers() { "$run" --storage-guard-status >/dev/null 2>&1 </dev/null; }
  check "the installed tessarine-guard answers the installed tessarine-mount" guard_answers
  host_is_installed() {
    local pid
    pid=$(pgrep -f "tessarinefs mount .*$1" | head -n 1)
    [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe")" = "$libexec/tessarinefs" ]
  }
fi

section "storages of one tree"
tree=$work/tree
mkdir -p "$tree/Dokumente/Übersicht/tief/tiefer" "$tree/写真" "$tree/empty folder"
printf 'Grüße aus Köln\n' >"$tree/Dokumente/Übersicht/notiz.txt"
printf 'nested\n' >"$tree/Dokumente/Übersicht/tief/tiefer/unten.txt"
printf '海\n' >"$tree/写真/説明.txt"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$tree/写真/five-mebibytes.bin"
: >"$tree/empty.txt"
head -c 4097 /dev/urandom >"$tree/Dokumente/4097 bytes.dat"
kinds=(fat16 fat32 exfat ntfs)
for kind in "${kinds[@]}"; do
  TVM_PASSWORD=pw "$fixture_exe" container --fs "$kind" --from "$tree" "$work/storages/${kind^^}.tvc"
done
TVM_PASSWORD=pw "$fixture_exe" archive --from "$tree" "$work/storages/Archive.tva"
echo "  made ${kinds[*]} containers and an archive"

for storage in "$work"/storages/FAT16.tvc "$work"/storages/FAT32.tvc "$work"/storages/EXFAT.tvc \
  "$work"/storages/NTFS.tvc "$work"/storages/Archive.tva; do
  name=$(basename "$storage")
  section "$name"
  run_main_with pw --mount "$storage"
  point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
  [ "$status" -eq 0 ] || echo "$out" | tail -n 3 | sed 's/^/    | /'
[ -z "$err" ] || echo "$err" | tail -n 3 | sed 's/^/    ! /'
  check "--mount exits 0" [ "$status" -eq 0 ]
  check "prints the log, then \"mounted at MP\"" log_before_last "$out"
  check "the last line is \"mounted at $point\"" [ "$(last_line "$out")" = "mounted at $point" ]
  check "the mount point is under the mount root" [ "${point#"$TESSARINE_MOUNT_ROOT"/}" != "$point" ]
  check "diff -r is clean" diff -r "$point" "$tree"
  check "the storage file is immutable while mounted" immutable "$storage"
  if [ "$road" = installed ]; then check "the host is the installed tessarinefs" host_is_installed "$storage"; fi
  check "no loop device" no_loop_device
  if [ "${storage##*.}" = tva ]; then argument=$storage; else argument=$point; fi
  run_main --eject "$argument"
  check "--eject exits 0" [ "$status" -eq 0 ]
  check "\"ejected $argument; local in-use mark cleanup complete\"" \
    [ "$out" = "ejected $argument; local in-use mark cleanup complete" ]
  check "nothing is mounted under the mount root" no_mount_under_root
  check "no tessarinefs of this run is left" no_host_process
  check "the flag is gone within 10 s" flag_gone_within_10s "$storage"
  check "no loop device at any time" no_loop_device
done

section "paths typed from another folder"
# Relative paths name files of the folder scripts/run was started in, never
# of the checkout it runs from.
mkdir -p "$work/elsewhere/here" "$work/elsewhere/d"
cp "$work/storages/FAT32.tvc" "$work/elsewhere/d/x.tvc"
for typed in ../d/x.tvc ./x.tvc x.tvc; do
  if [ "$typed" = ../d/x.tvc ]; then cd "$work/elsewhere/here"; else cd "$work/elsewhere/d"; fi
  run_main_with pw --mount "$typed"
  point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
  check "--mount $typed exits 0" [ "$status" -eq 0 ]
  check "it serves the tree" diff -r "$point" "$tree"
  check "the file typed is the one protected" immutable "$work/elsewhere/d/x.tvc"
  run_main --eject "$typed"
  check "--eject $typed exits 0" [ "$status" -eq 0 ]
  check "nothing is mounted under the mount root" no_mount_under_root
  check "the flag is gone within 10 s" flag_gone_within_10s "$work/elsewhere/d/x.tvc"
done
cd "$source_root"

section "what cannot be mounted, and ejects the mount table alone can name"
# Each failure: "error: " and the reason naming the path, status 1, nothing on
# standard error.
fails_with() {
  local expected=$1
  [ "$status" -eq 1 ] && [ -z "$err" ] && [ "$(last_line "$out")" = "error: $expected" ]
}
q() { printf '“%s”' "$1"; }
folders=$(mount_root_listing)
run_main_with pw --mount "$work/storages/missing.tvc"
check "a missing file: \"does not exist\", by its path" fails_with "$(q "$work/storages/missing.tvc") does not exist."
printf 'not a storage\n' >"$work/storages/notes.txt"
run_main_with pw --mount "$work/storages/notes.txt"
check "a .txt file: \"not a Tessarine storage\"" fails_with \
  "$(q "$work/storages/notes.txt") is not a Tessarine storage: storages are files named .tvc (containers) or .tva (archives)."
check "nothing mounted, no folder left" mount_root_unchanged "$folders"

run_main_with pw --mount "$work/storages/FAT32.tvc"
point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
check "FAT32.tvc mounts" is_mounted "$point"
run_main_with pw --mount "$work/storages/FAT32.tvc"
check "mounted again: \"already mounted at MP\"" fails_with "$(q "$work/storages/FAT32.tvc") is already mounted at $point."
check "the first mount stays" is_mounted "$point"

# The host is killed: its volume leaves the table, and the eject says so.
for pid in $(pgrep -f "tessarinefs mount .*$work/storages/FAT32.tvc"); do kill -KILL "$pid"; done
# The kernel's unmount helper (auto_unmount) removes the volume once it sees
# the host gone, which a loaded machine can delay for seconds: a generous deadline.
gone_from_the_table() {
  local deadline=$((SECONDS + 120))
  while is_mounted "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
killed_host_gone=true
gone_from_the_table "$point" || killed_host_gone=false
check "a killed host's volume leaves the table" "$killed_host_gone"
if [ "$killed_host_gone" = false ]; then
  # What still holds the volume: processes of its storage, with their states.
  for pid in $(pgrep -f "FAT32.tvc"); do
    echo "    | $pid $(awk '/^State:/{print $2}' "/proc/$pid/status" 2>/dev/null) $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-150)"
  done
  findmnt -rn -o TARGET,FSTYPE,OPTIONS "$point" | sed 's/^/    | /'
fi
run_main --eject "$work/storages/FAT32.tvc"
nothing_mounted_from() { [ "$status" -eq 1 ] && [ -z "$err" ] && [[ "$(last_line "$out")" == "error: Nothing is mounted at or from $(q "$1"): the mount table (/proc/self/mountinfo) lists no Tessarine volume at that path or from that file."* ]]; }
check "its eject: \"Nothing is mounted at or from\" the path, status 1" nothing_mounted_from "$work/storages/FAT32.tvc"
check "the flag is gone within 10 s" flag_gone_within_10s "$work/storages/FAT32.tvc"

# A folder above a mounted storage is renamed: the mount point still ejects
# it, and so does the path the storage had when it was mounted.
for by in mountpoint oldpath; do
  mkdir -p "$work/moving/before"
  cp "$work/storages/FAT32.tvc" "$work/moving/before/Moved.tvc"
  run_main_with pw --mount "$work/moving/before/Moved.tvc"
  point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
  check "Moved.tvc mounts" is_mounted "$point"
  mv "$work/moving/before" "$work/moving/after"
  if [ "$by" = mountpoint ]; then argument=$point; else argument=$work/moving/before/Moved.tvc; fi
  run_main --eject "$argument"
  check "renamed folder, --eject by $by exits 0" [ "$status" -eq 0 ]
  check "\"ejected $argument; local in-use mark cleanup complete\"" \
    [ "$out" = "ejected $argument; local in-use mark cleanup complete" ]
  check "nothing is mounted there" gone_from_the_table "$point"
  check "no tessarinefs of this run is left" no_host_process
  check "the flag is gone within 10 s under the file's new name" flag_gone_within_10s "$work/moving/after/Moved.tvc"
  chattr -i "$work/moving/after/Moved.tvc" 2>/dev/null || true
  rm -rf "$work/moving"
done

section "a user who is not root"
# Users mount through fusermount3: /dev/fuse as Debian leaves it (0666) for
# the while, its mode put back afterwards.
hold_open_fuse_device
user=tsgu$$
user_home=$work/home-$user
# Another program may hold the account files for a moment: tried again.
for _ in $(seq 1 50); do
  useradd --create-home --home-dir "$user_home" --shell /usr/sbin/nologin --no-user-group "$user" 2>/dev/null && break
  sleep 0.1
done
user_storage=$user_home/Mine.tvc
cp "$work/storages/FAT32.tvc" "$user_storage"
chown "$user:" "$user_storage"
# The user's own environment: nothing of root's but what the run needs.
as_user() {
  runuser -u "$user" -- env -i PATH="$PATH" HOME="$user_home" LANG=C.UTF-8 TESSARINE_BUILD_DIR="$build" \
    TESSARINE_GUARD_SOCKET="$TESSARINE_GUARD_SOCKET" "$@"
}
status=0
out=$(as_user TVM_PASSWORD=pw "$run" --mount "$user_storage" 2>"$work/stderr") || status=$?
err=$(cat "$work/stderr")
[ "$status" -eq 0 ] || echo "$out$err" | tail -n 3 | sed 's/^/    | /'
point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
check "--mount by the user exits 0" [ "$status" -eq 0 ]
check "the mount point is under the user's ~/Tessarine" [ "${point#"$user_home/Tessarine"/}" != "$point" ]
check "the mount belongs to the user" [ "$(findmnt -rn -o OPTIONS -T "$point" | grep -o 'user_id=[0-9]*')" = "user_id=$(id -u "$user")" ]
check "the user reads the tree through it" as_user diff -r "$point" "$tree"
check "the storage file is immutable while mounted" immutable "$user_storage"
status=0
out=$(as_user "$run" --eject "$point" 2>"$work/stderr") || status=$?
check "--eject by the user exits 0" [ "$status" -eq 0 ]
check "nothing is mounted there" test -z "$(findmnt -rn -o TARGET | grep -F "$user_home/")"
check "the flag is gone within 10 s" flag_gone_within_10s "$user_storage"

section "sudo for a user"
# Root mounts for the user sudo ran for: that user reads the mount, others
# (nobody here) do not.
status=0
out=$(SUDO_USER=$user SUDO_UID=$(id -u "$user") SUDO_GID=$(id -g "$user") TVM_PASSWORD=pw \
  "$run" --mount "$work/storages/FAT32.tvc" 2>"$work/stderr") || status=$?
point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
check "--mount under sudo exits 0" [ "$status" -eq 0 ]
check "the user lists and reads it" as_user diff -r "$point" "$tree"
refused_to_nobody() {
  local said
  said=$(runuser -u nobody -- ls "$point" 2>&1) && return 1
  grep -q "Permission denied" <<<"$said"
}
check "another user is refused (EACCES)" refused_to_nobody
run_main --eject "$point"
check "--eject exits 0" [ "$status" -eq 0 ]
check "the flag is gone within 10 s" flag_gone_within_10s "$work/storages/FAT32.tvc"

section "a wrong password"
folders=$(mount_root_listing)
echo "  the mount root after the ejects holds: $(echo $folders)"
run_main_with wrong --mount "$work/storages/FAT32.tvc"
echo "$out" | tail -n 3 | sed 's/^/    | /'
check "exits 1" [ "$status" -eq 1 ]
check "the log, then the reason" log_before_last "$out"
check "error: The password for “FAT32” is incorrect." [ "$(last_line "$out")" = "error: The password for “FAT32” is incorrect." ]
check "nothing on standard error (the engine's lines go to its log)" [ -z "$err" ]
check "nothing mounted" no_mount_under_root
check "no folder left" mount_root_unchanged "$folders"
check "no flag" not_immutable "$work/storages/FAT32.tvc"
check "no host process" no_host_process

# A header overwritten with random bytes is not a row: a header is ciphertext
# throughout, so no password opens it and the engine cannot tell it from a
# wrong one. A container cut after its header can be told.
cp "$work/storages/FAT32.tvc" "$work/storages/Damaged.tvc"
truncate -s 100K "$work/storages/Damaged.tvc"
cp "$work/storages/Archive.tva" "$work/storages/Cut.tva"
truncate -s 3K "$work/storages/Cut.tva"
for storage in "$work/storages/Damaged.tvc" "$work/storages/Cut.tva"; do
  name=$(basename "$storage")
  section "$name"
  folders=$(mount_root_listing)
  run_main_with pw --mount "$storage"
  echo "$out" | tail -n 1 | sed 's/^/    | /'
  check "exits 1" [ "$status" -eq 1 ]
  check "the log, then the reason" log_before_last "$out"
  reason=$(last_line "$out")
  stem=${name%.*}
  check "error: and the volume manager's reason about “$stem”" reason_of_damage "$reason" "$stem"
  check "nothing on standard error" [ -z "$err" ]
  check "nothing mounted" no_mount_under_root
  check "no folder left" mount_root_unchanged "$folders"
  check "no flag" not_immutable "$storage"
  check "no host process" no_host_process
done
check "no loop device at any time" no_loop_device

section "two copies of one container"
# Copies share their head, so their storage identifier: each is still a
# volume of its own, and ejecting one leaves the other mounted and protected.
first=$work/storages/First.tvc
second=$work/storages/Second.tvc
cp "$work/storages/FAT32.tvc" "$first"
cp "$work/storages/FAT32.tvc" "$second"
run_main_with pw --mount "$first"
first_point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
check "--mount of the first copy exits 0" [ "$status" -eq 0 ]
run_main_with pw --mount "$second"
second_point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
check "--mount of the second copy exits 0" [ "$status" -eq 0 ]
copies_apart() { [ -n "$first_point" ] && [ -n "$second_point" ] && [ "$first_point" != "$second_point" ]; }
copies_mounted() { is_mounted "$first_point" && is_mounted "$second_point"; }
copies_immutable() { immutable "$first" && immutable "$second"; }
check "each copy has its own mount point" copies_apart
check "both copies are mounted side by side" copies_mounted
check "both copies are immutable" copies_immutable
run_main --eject "$first_point"
check "--eject of the first copy exits 0" [ "$status" -eq 0 ]
check "the first copy's flag is gone within 10 s" flag_gone_within_10s "$first"
check "the second copy is still mounted" is_mounted "$second_point"
check "the second copy still serves the tree" diff -r "$second_point" "$tree"
check "the second copy is still immutable" immutable "$second"
run_main --eject "$second_point"
check "--eject of the second copy exits 0" [ "$status" -eq 0 ]
check "the second copy's flag is gone within 10 s" flag_gone_within_10s "$second"
check "nothing is mounted under the mount root" no_mount_under_root

section "storages on removable drives and sudo, in the default configuration"
# One run at a time on this machine has the default socket, mount root and
# zram0, whatever CTest runs it: other test runs wait here.
mkdir -p /run/lock
exec {default_lock}>/run/lock/tessarine-default-configuration.lock
flock "$default_lock"
note_default_places
# The service on its default socket and the default mount root: the one
# scripts/run starts, or the installed one as its unit starts it. FAT32,
# exFAT and NTFS drives as a desktop mounts a user's drive: root's FUSE
# driver (fusefat, exfat-fuse, ntfs-3g) with the files the user's.
start_default_guard() {
  [ "$road" = installed ] || return 0
  mkdir -p /run/tessarine-guard
  setsid "$guard_exe" --socket /run/tessarine-guard/control.sock --state-dir /var/lib/tessarine-guard \
    --client-exe "$libexec/tessarine-mount" --closed-storage-root "$work" --log-stderr \
    >>"$work/default-guard.log" 2>&1 </dev/null &
  default_guard_pid=$!
  for _ in $(seq 1 100); do
    env -u TESSARINE_GUARD_SOCKET "$run" --storage-guard-status >/dev/null 2>&1 </dev/null && return 0
    sleep 0.1
  done
}
# The default configuration, except that the closed storages its service
# looks for are this run's: the whole machine's would take other test runs'
# storage files, flagged under them.
default_run() {
  status=0
  out=$(env -u TESSARINE_GUARD_SOCKET -u TESSARINE_GUARD_STATE_DIR -u TESSARINE_MOUNT_ROOT TVM_PASSWORD=pw \
    TESSARINE_GUARD_CLOSED_STORAGE_ROOT="$work" "$run" "$@" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
  if [ -z "$default_guard_pid" ] && contains "$out" "Started the protection service"; then
    default_guard_pid=$(cat /run/tessarine-guard/guard.pid)
  fi
}
socket_answers() {
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1" 2>/dev/null
}
if [ "$road" = installed ] && socket_answers /run/tessarine-guard/control.sock; then
  echo "  (no rows of the default configuration: a protection service of the system answers at its socket)"
else
  start_default_guard
  as_user_default() {
    runuser -u "$user" -- env -i PATH="$PATH" HOME="$user_home" LANG=C.UTF-8 TESSARINE_BUILD_DIR="$build" "$@"
  }
  bound() { findmnt -rn -o TARGET | grep -qxF "$1"; }
  unbound_within_10s() {
    for _ in $(seq 1 100); do
      bound "$1" || return 0
      sleep 0.1
    done
    return 1
  }
  # rm, mv, an open for writing and truncate, by root or (with as_user) by the user.
  # Once the eject has answered, what still holds the drive lets go of it in
  # a moment (a loaded machine takes longer); who holds it is printed if not.
  drive_unmounts_within_10s() {
    for _ in $(seq 1 100); do umount "$1" 2>/dev/null && return 0; sleep 0.1; done
    fuser -vm "$1" 2>&1 | sed 's/^/    | /'
    umount -l "$1"
    return 1
  }
  refuses_changes() {
    local file=$1
    shift
    ! "$@" rm -f "$file" 2>/dev/null && ! "$@" mv "$file" "$file.moved" 2>/dev/null &&
      ! "$@" dd if=/dev/null of="$file" conv=notrunc status=none 2>/dev/null &&
      ! "$@" truncate -s 0 "$file" 2>/dev/null && cmp -s "$file" "$work/storages/FAT32.tvc"
  }
  refuses_changes_to_root() { refuses_changes "$1"; }
  refuses_changes_to_user() { refuses_changes "$1" runuser -u "$user" --; }
  # exfat-fuse takes only a block device, and a loop device is a disk image:
  # the exFAT drive is the kernel's zram0 while it is unused, a block device
  # as a USB stick is. fusefat and ntfs-3g serve the drive's image itself.
  new_drive() {
    if [ "$1" != exFAT ]; then
      drive_device=$work/drives/$1.img
      truncate -s 128M "$drive_device"
      return 0
    fi
    [ "$(cat /sys/block/zram0/disksize 2>/dev/null)" = 0 ] || return 1
    zram_drives+=(0)
    echo 128M >/sys/block/zram0/disksize 2>/dev/null || return 1
    drive_device=/dev/zram0
  }
  mkdir -p "$work/drives"
  for drive in FAT32 exFAT NTFS; do
    if ! new_drive "$drive"; then
      echo "  (no exFAT drive: no unused zram0 here, and exfat-fuse needs a block device)"
      continue
    fi
    drive_root=$work/drives/$drive
    mkdir -p "$drive_root"
    ids="uid=$(id -u "$user"),gid=$(id -g "$user")"
    case $drive in
      FAT32)
        mkfs.fat -F 32 "$drive_device" >/dev/null
        fusefat -o "rw+,allow_other,default_permissions,$ids" "$drive_device" "$drive_root" >/dev/null 2>&1
        ;;
      exFAT)
        mkfs.exfat "$drive_device" >/dev/null
        mount.exfat-fuse -o "allow_other,umask=022,$ids" "$drive_device" "$drive_root" >/dev/null 2>&1
        ;;
      NTFS)
        mkntfs -Q -F "$drive_device" >/dev/null 2>&1
        ntfs-3g -o "allow_other,umask=022,$ids" "$drive_device" "$drive_root"
        ;;
    esac
    check "$drive drive: mounted on $drive_device" is_mounted "$drive_root"
    [ -n "$default_guard_pid" ] || start_default_guard
    storage=$drive_root/Drive.tvc
    cp "$work/storages/FAT32.tvc" "$storage"
    for by in root "$user"; do
      if [ "$by" = root ]; then
        default_run --mount "$storage"
      else
        status=0
        out=$(as_user_default TVM_PASSWORD=pw "$run" --mount "$storage" 2>"$work/stderr") || status=$?
        err=$(cat "$work/stderr")
      fi
      [ "$status" -eq 0 ] || echo "$out$err" | tail -n 3 | sed 's/^/    | /'
      point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
      check "$drive drive, --mount by $by exits 0" [ "$status" -eq 0 ]
      if [ "$by" = root ]; then reader=(); else reader=(as_user_default); fi
      check "$drive drive, mounted by $by: read exact" "${reader[@]}" diff -r "$point" "$tree"
      check "$drive drive: the storage is bound onto itself" bound "$storage"
      check "$drive drive: rm, mv, an open for writing and truncate refused to root" refuses_changes_to_root "$storage"
      check "$drive drive: and to its owner" refuses_changes_to_user "$storage"
      if [ "$by" = root ]; then default_run --eject "$point"; else
        status=0
        out=$(as_user_default "$run" --eject "$point" 2>&1) || status=$?
        err=
      fi
      [ "$status" -eq 0 ] || echo "$out$err" | tail -n 3 | sed 's/^/    | /'
      check "$drive drive, --eject by $by exits 0" [ "$status" -eq 0 ]
      check "$drive drive: no bind is left within 10 s" unbound_within_10s "$storage"
    done
    # A restart and --release-all, of the service this run started only.
    default_run --mount "$storage"
    point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
    if [ -n "$default_guard_pid" ]; then
      kill "$default_guard_pid"
      for _ in $(seq 1 100); do kill -0 "$default_guard_pid" 2>/dev/null || break; sleep 0.1; done
      default_guard_pid=
      check "$drive drive: the bind outlives the service" bound "$storage"
      start_default_guard
      default_run --storage-guard-status
      check "$drive drive: a restart keeps the bind while mounted" bound "$storage"
      check "$drive drive: which still refuses changes" refuses_changes_to_root "$storage"
      stop_default_guard
      check "$drive drive: --release-all takes the bind away" unbound_within_10s "$storage"
    fi
    default_run --eject "$point"
    [ "$status" -eq 0 ] || echo "$out$err" | tail -n 3 | sed 's/^/    | /'
    check "$drive drive: --eject after the restart exits 0" [ "$status" -eq 0 ]
    check "$drive drive: no bind is left after it" unbound_within_10s "$storage"
    check "$drive drive: the owner removes the storage afterwards" runuser -u "$user" -- rm "$storage"
    check "$drive drive: it unmounts within 10 s of the eject" drive_unmounts_within_10s "$drive_root"
  done

  # Closed storages while "Protect closed storage files" is on, as the
  # service reads the switch when it starts: the user's storage files found
  # by the walk, copied in and renamed into place are immutable, a restart
  # keeps them so, and with the switch off they go back to normal.
  default_guard_with_protection() {
    stop_default_guard
    [ -n "$saved_default_preferences" ] || saved_default_preferences=$(cat "$default_preferences" 2>/dev/null || echo none)
    mkdir -p "$(dirname "$default_preferences")"
    printf '{"TVMProtectStorageFiles": %s}\n' "$1" >"$default_preferences"
    start_default_guard
    [ -n "$default_guard_pid" ] || default_run --storage-guard-status
  }
  flagged() { lsattr -d "$1" 2>/dev/null | awk '{ exit !($1 ~ /i/) }'; }
  # The walk of the whole machine may take a while on a busy one.
  flagged_within_60s() {
    for _ in $(seq 1 600); do flagged "$1" && return 0; sleep 0.1; done
    return 1
  }
  unflagged_within_10s() {
    for _ in $(seq 1 100); do flagged "$1" || return 0; sleep 0.1; done
    return 1
  }
  closed=$user_home/closed
  runuser -u "$user" -- mkdir "$closed"
  runuser -u "$user" -- cp "$user_storage" "$closed/walked.tvc"
  default_guard_with_protection true
  check "protection on, default configuration: a closed storage made before is flagged" \
    flagged_within_60s "$closed/walked.tvc"
  runuser -u "$user" -- cp "$user_storage" "$closed/copied.tvc"
  runuser -u "$user" -- cp "$user_storage" "$closed/part"
  runuser -u "$user" -- mv "$closed/part" "$closed/renamed.tvc"
  check "protection on: one copied in is flagged" flagged_within_60s "$closed/copied.tvc"
  check "protection on: one renamed into place is flagged" flagged_within_60s "$closed/renamed.tvc"
  for name in walked copied renamed; do
    check "protection on: $name.tvc refuses rm, mv, an open for writing and truncate to root" \
      refuses_changes_to_root "$closed/$name.tvc"
    check "protection on: and to its owner" refuses_changes_to_user "$closed/$name.tvc"
  done
  kill "$default_guard_pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$default_guard_pid" 2>/dev/null || break; sleep 0.1; done
  default_guard_pid=
  check "protection on: the flags outlive the service" flagged "$closed/copied.tvc"
  start_default_guard
  [ -n "$default_guard_pid" ] || default_run --storage-guard-status
  check "protection on: a restart keeps them" flagged "$closed/walked.tvc"
  check "protection on: all of them" flagged "$closed/renamed.tvc"
  default_guard_with_protection false
  check "protection off: the flags are gone within 10 s" unflagged_within_10s "$closed/copied.tvc"
  check "protection off: the owner removes the storages" runuser -u "$user" -- rm -r "$closed"
  restore_default_preferences

  # Root mounts for the user sudo ran for, under /media/<that user>: the user
  # reads the mount, another user gets EACCES.
  [ -n "$default_guard_pid" ] || start_default_guard
  SUDO_USER=$user SUDO_UID=$(id -u "$user") SUDO_GID=$(id -g "$user") default_run --mount "$work/storages/FAT32.tvc"
  [ "$status" -eq 0 ] || echo "$out$err" | tail -n 3 | sed 's/^/    | /'
  point=$(sed -n 's/^mounted at //p' <<<"$out" | tail -n 1)
  check "sudo, default configuration: --mount exits 0" [ "$status" -eq 0 ]
  check "sudo, default configuration: the mount is under /media/$user" [ "${point#/media/"$user"/}" != "$point" ]
  check "sudo, default configuration: the user reads it" as_user_default diff -r "$point" "$tree"
  check "sudo, default configuration: another user is refused (EACCES)" refused_to_nobody
  default_run --eject "$point"
  check "sudo, default configuration: --eject exits 0" [ "$status" -eq 0 ]
  check "sudo, default configuration: the flag is gone within 10 s" flag_gone_within_10s "$work/storages/FAT32.tvc"
  rmdir "/media/$user"/* "/media/$user" 2>/dev/null
  stop_default_guard
  remove_new_default_places
fi
exec {default_lock}>&-

section "afterwards"
no_flag_left() { [ -z "$(lsattr -R "$work/storages" "$XDG_DATA_HOME" 2>/dev/null | awk '$1 !~ /\// && $1 ~ /i/')" ]; }
check "findmnt lists nothing under the mount root" no_mount_under_root
check "no tessarinefs of this run is left" no_host_process
check "no storage of this run is immutable" no_flag_left
check "no loop device at any time" no_loop_device

echo "== $passed checks passed, $failed failed, in $(($(date +%s) - started)) s"
[ "$failed" -eq 0 ]
