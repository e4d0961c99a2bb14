#!/usr/bin/env bash
# Mount benchmark (root; not part of CI). One tree - a large file and many
# small files in 100 folders - is read through:
#   the kernel's ext4 on a plain image (ext4-kernel) and libfuse's
#   passthrough_hp serving that read-only mount with --nosplice, the limit and
#   the cost of any user-space FUSE server on this machine;
#   fuse-floor, a FUSE server with nothing behind it (the tree's names and
#   sizes, every byte one pattern): what the kernel's FUSE path and the
#   readers cost alone;
#   exfat-fuse and ntfs-3g on plain images (loop devices), a gocryptfs folder;
#   and the shipped tessarinefs serving containers that wrap the same exFAT,
#   NTFS and FAT32 images, and an archive of the tree (records planted through
#   the hand-over store).
# Each target is timed on: dd of the large file, ls -lR of the tree, ls -lR
# while a dd of the large file runs, every small file read by one reader
# (find -exec cat), and by eight readers at once, each over its own folders.
# Every measure mounts afresh and drops the kernel's caches; each figure is the
# median of the runs; ratios are printed against the goals.
#
# The runs go round every target in turn, so a change of the machine's load
# weighs on all of them alike.
#
#   BUILD=build/release bench/mount_bench.sh
# Sizes for a quick try: BENCH_BIG_MIB (1024), BENCH_SMALL_FILES (10000), BENCH_RUNS (5).
# BASELINE_TESSARINEFS=/path/to/an/older/tessarinefs also measures that build
# on the same containers and archive (targets base-exfat, base-ntfs,
# base-fat32, base-tva) in the same runs.
# BENCH_PROFILE=1 adds a round, not counted, in which the one-reader read of
# the small files is profiled on passthrough_hp and the project's targets (the
# baseline's too): the server's functions (perf, cpu-clock) and the FUSE
# requests the kernel sent (its fuse tracepoint), per file.
# PASSTHROUGH_HP_SOURCE names the folder of passthrough_hp.cc (default
# ../shared/tools/passthrough_hp beside the checkout); it is built into the
# bench's own folder.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/release}
BIG_MIB=${BENCH_BIG_MIB:-1024}
SMALL_FILES=${BENCH_SMALL_FILES:-10000}
RUNS=${BENCH_RUNS:-5}
PROFILE=${BENCH_PROFILE:-}
TESSARINEFS=$BUILD/fsextension/tessarinefs
TOOL=$BUILD/bench/mount_bench_tool
FLOOR=$BUILD/bench/mount_bench_floor
FIXTURE=$BUILD/tests/support/fixture/tool/tessarine-fixture
BASELINE=${BASELINE_TESSARINEFS:-}
PASSTHROUGH_SOURCE=${PASSTHROUGH_HP_SOURCE:-../shared/tools/passthrough_hp}
# Other test runs on this machine hold a share of it while a cache drop would
# renumber their FUSE files: every drop takes it whole.
CACHES_LOCK=/run/lock/tessarine-kernel-caches.lock

[ "$(id -u)" -eq 0 ] || { echo "mount_bench: needs root" >&2; exit 2; }
for program in losetup mkfs.exfat mount.exfat-fuse mkntfs ntfs-3g mkfs.fat mkfs.ext4 gocryptfs flock g++ pkg-config; do
  command -v "$program" >/dev/null || { echo "mount_bench: needs $program (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$TESSARINEFS" ] && [ -x "$TOOL" ] && [ -x "$FLOOR" ] && [ -x "$FIXTURE" ] ||
  { echo "mount_bench: build tessarinefs, mount_bench_tool, mount_bench_floor and tessarine-fixture in $BUILD first" >&2; exit 2; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "mount_bench: $BASELINE is not an executable" >&2; exit 2; }
[ -z "$PROFILE" ] || command -v perf >/dev/null || { echo "mount_bench: BENCH_PROFILE needs perf (linux-perf)" >&2; exit 2; }
[ -f "$PASSTHROUGH_SOURCE/passthrough_hp.cc" ] ||
  { echo "mount_bench: no passthrough_hp.cc in $PASSTHROUGH_SOURCE (set PASSTHROUGH_HP_SOURCE)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/tessarine-mount-bench-XXXXXX)
LOOPS=()
LOOP=
MOUNTS=()
HOST_PID=
cleanup() {
  set +e
  for m in "${MOUNTS[@]}"; do mountpoint -q "$m" && umount "$m"; done
  mountpoint -q "$WORK/gocrypt.plain" 2>/dev/null && umount "$WORK/gocrypt.plain"
  [ -n "$HOST_PID" ] && wait "$HOST_PID" 2>/dev/null
  # passthrough_hp's source stays busy until its server has gone.
  for m in "${MOUNTS[@]}"; do mountpoint -q "$m" && umount "$m"; done
  for l in "${LOOPS[@]}"; do [ -n "$l" ] && losetup -d "$l" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "building passthrough_hp from $PASSTHROUGH_SOURCE"
PASSTHROUGH_HP=$WORK/passthrough_hp
# shellcheck disable=SC2046 # pkg-config's flags are several words
g++ -O2 -std=c++17 -D_FILE_OFFSET_BITS=64 "$PASSTHROUGH_SOURCE/passthrough_hp.cc" -o "$PASSTHROUGH_HP" \
  $(pkg-config --cflags --libs fuse3) -lpthread

PASSWORD="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
TREE=$WORK/tree
FOLDERS=$((SMALL_FILES < 100 ? SMALL_FILES : 100))
echo "making the tree: ${BIG_MIB} MiB file, $SMALL_FILES files of 4 KiB in $FOLDERS folders"
mkdir -p "$TREE"
dd if=/dev/urandom of="$TREE/big.bin" bs=1M count="$BIG_MIB" status=none
python3 - "$TREE" "$SMALL_FILES" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "small", "d%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d" % i), "wb") as f:
        f.write(os.urandom(4096))
PY
TREE_MIB=$(du -sm "$TREE" | cut -f1)
IMAGE_MIB=$((TREE_MIB + TREE_MIB / 4 + 64))

# Sets LOOP to a new loop device over the file (recorded for the clean-up).
attach() { LOOP=$(losetup -f --show "$1"); LOOPS+=("$LOOP"); }
detach() { losetup -d "$1"; LOOPS=("${LOOPS[@]/$1}"); }

fill_image() {  # kind image
  local kind=$1 image=$2 mnt=$WORK/fill
  truncate -s "${IMAGE_MIB}M" "$image"
  mkdir -p "$mnt"
  case $kind in
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkntfs -q -F -f "$image" >/dev/null 2>&1 ;;
    fat32) mkfs.fat -F 32 "$image" >/dev/null ;;
    # 4 KiB blocks at every size, and the tables written now: no lazy
    # initialisation runs behind a measure.
    ext4) mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$image" ;;
  esac
  if [ $kind = fat32 ]; then
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$TREE"/* ::/
    return
  fi
  attach "$image"
  case $kind in
    exfat) mount.exfat-fuse "$LOOP" "$mnt" ;;
    ntfs) ntfs-3g "$LOOP" "$mnt" ;;
    ext4) mount -t ext4 "$LOOP" "$mnt" ;;
  esac
  MOUNTS+=("$mnt")
  # The same tree as the others list: no lost+found.
  if [ $kind = ext4 ]; then rmdir "$mnt/lost+found"; fi
  cp -r "$TREE/." "$mnt"
  umount "$mnt"
  detach "$LOOP"
}

echo "filling exFAT, NTFS, FAT32 and ext4 images of $IMAGE_MIB MiB and a gocryptfs folder"
for kind in exfat ntfs fat32 ext4; do fill_image $kind "$WORK/$kind.img"; done
mkdir -p "$WORK/gocrypt.cipher" "$WORK/gocrypt.plain"
printf '%s\n' "$PASSWORD" > "$WORK/gocrypt.pass"
gocryptfs -q -init -passfile "$WORK/gocrypt.pass" "$WORK/gocrypt.cipher" >/dev/null
gocryptfs -q -nosyslog -passfile "$WORK/gocrypt.pass" "$WORK/gocrypt.cipher" "$WORK/gocrypt.plain"
cp -r "$TREE/." "$WORK/gocrypt.plain"
umount "$WORK/gocrypt.plain"

echo "wrapping the images in containers, and making an archive of the tree"
for kind in exfat ntfs fat32; do
  printf '%s\n' "$PASSWORD" | "$TOOL" wrap "$WORK/$kind.img" "$WORK/$kind.tvc"
done
# The archive engine logs what it does to stderr: shown when the archive fails.
TVM_PASSWORD=$PASSWORD "$FIXTURE" archive --from "$TREE" "$WORK/tree.tva" 2>"$WORK/archive.log" ||
  { cat "$WORK/archive.log" >&2; exit 1; }

MNT=$WORK/mnt
SOURCE=$WORK/ext4.ro
mkdir -p "$MNT" "$SOURCE"
# The source after the mount point: the clean-up unmounts in this order.
MOUNTS+=("$MNT" "$SOURCE")
CURRENT_LOOP=
CURRENT_SOURCE=

# Waits for the server just started (HOST_PID) to mount MNT.
await_server() {  # target
  for _ in $(seq 1 600); do
    mountpoint -q "$MNT" && return
    kill -0 "$HOST_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! mountpoint -q "$MNT"; then
    # Not mounted, it would never end by an unmount: the clean-up waits for it.
    kill "$HOST_PID" 2>/dev/null || true
    echo "$1 did not mount: $(tail -n 3 "$WORK/host-$1.log")" >&2
    exit 1
  fi
}

mount_target() {  # target
  case $1 in
    ext4-kernel) attach "$WORK/ext4.img"; CURRENT_LOOP=$LOOP; mount -t ext4 -o ro "$LOOP" "$MNT" ;;
    passthrough_hp)
      attach "$WORK/ext4.img"; CURRENT_LOOP=$LOOP
      mount -t ext4 -o ro "$LOOP" "$SOURCE"; CURRENT_SOURCE=$SOURCE
      "$PASSTHROUGH_HP" --foreground --nosplice "$SOURCE" "$MNT" >>"$WORK/host-$1.log" 2>&1 &
      HOST_PID=$!
      await_server "$1"
      ;;
    fuse-floor)
      "$FLOOR" "$TREE" "$MNT" >>"$WORK/host-$1.log" 2>&1 &
      HOST_PID=$!
      await_server "$1"
      ;;
    exfat-fuse) attach "$WORK/exfat.img"; CURRENT_LOOP=$LOOP; mount.exfat-fuse -o ro "$LOOP" "$MNT" ;;
    ntfs-3g) attach "$WORK/ntfs.img"; CURRENT_LOOP=$LOOP; ntfs-3g -o ro "$LOOP" "$MNT" ;;
    gocryptfs) gocryptfs -q -nosyslog -ro -passfile "$WORK/gocrypt.pass" "$WORK/gocrypt.cipher" "$MNT" ;;
    tvc-* | base-* | tva)
      local storage=$WORK/${1#*-}.tvc token program=$TESSARINEFS
      [ "${1#*-}" = tva ] && storage=$WORK/tree.tva
      [ "${1%%-*}" = base ] && program=$BASELINE
      token=$(cat /proc/sys/kernel/random/uuid)
      # An archive is handed over as a container is: by its file and a token.
      printf '%s\n' "$PASSWORD" | "$TOOL" plant "$storage" "$token"
      exec 3> >(cat > "$WORK/ready")
      TESSARINE_LOCK_STATS=1 "$program" mount -r -o "token=$token" "$storage" "$MNT" --ready-fd 3 \
        2>>"$WORK/host-$1.log" &
      HOST_PID=$!
      exec 3>&-
      for _ in $(seq 1 600); do grep -q . "$WORK/ready" 2>/dev/null && break; sleep 0.1; done
      grep -q '"ok":true' "$WORK/ready" || { echo "tessarinefs: $(cat "$WORK/ready")" >&2; exit 1; }
      rm -f "$WORK/ready"
      ;;
  esac
}

unmount_target() {
  umount "$MNT"
  if [ -n "$HOST_PID" ]; then wait "$HOST_PID" || true; HOST_PID=; fi
  if [ -n "$CURRENT_SOURCE" ]; then umount "$CURRENT_SOURCE"; CURRENT_SOURCE=; fi
  if [ -n "$CURRENT_LOOP" ]; then
    for _ in $(seq 1 50); do losetup -d "$CURRENT_LOOP" 2>/dev/null && break; sleep 0.1; done
    LOOPS=("${LOOPS[@]/$CURRENT_LOOP}")
    CURRENT_LOOP=
  fi
}

CACHES_WAIT_TOLD=
drop_caches() {
  mkdir -p "$(dirname "$CACHES_LOCK")"
  if [ -z "$CACHES_WAIT_TOLD" ] && ! flock -x -n "$CACHES_LOCK" true; then
    echo "  other runs hold $CACHES_LOCK: each cache drop waits for them"
    CACHES_WAIT_TOLD=1
  fi
  flock -x "$CACHES_LOCK" sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'
}

seconds() {  # command...: wall seconds of one run; a failed run ends the bench
  local start end
  start=$(date +%s.%N)
  if ! "$@" >/dev/null 2>"$WORK/measure.err"; then
    echo "mount_bench: $* failed on $target: $(tail -n 3 "$WORK/measure.err")" >&2
    return 1
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# The bytes a process has read so far.
bytes_read() { awk '$1 == "rchar:" { print $2 }' "/proc/$1/io" 2>/dev/null || echo 0; }

read_big() { dd if="$MNT/big.bin" of=/dev/null bs=1M status=none; }
list_all() { ls -lR "$MNT" >/dev/null; }
cat_small1() { find "$MNT/small" -type f -exec cat {} + >/dev/null; }
# Eight readers started together, folder i going to reader i mod 8.
cat_small8() {
  local reader i pids=() failed=0
  local -a folders
  for reader in $(seq 0 7); do
    folders=()
    for ((i = reader; i < FOLDERS; i += 8)); do folders+=("$(printf '%s/small/d%02d' "$MNT" "$i")"); done
    [ ${#folders[@]} -gt 0 ] || continue
    find "${folders[@]}" -type f -exec cat {} + >/dev/null &
    pids+=($!)
  done
  for reader in "${pids[@]}"; do wait "$reader" || failed=1; done
  return $failed
}
# Prints the seconds of ls -lR while a dd of the large file runs, the dd
# under way (an eighth of the file read, at most 64 MiB) before the listing
# starts; a dd that ends first is noted.
list_during_read() {
  local reader before=$((BIG_MIB < 512 ? BIG_MIB * 1024 * 1024 / 8 : 64 * 1024 * 1024)) listed
  dd if="$MNT/big.bin" of=/dev/null bs=1M status=none &
  reader=$!
  while kill -0 "$reader" 2>/dev/null && [ "$(bytes_read "$reader")" -lt "$before" ]; do sleep 0.005; done
  listed=$(seconds list_all) || { kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null; return 1; }
  if kill "$reader" 2>/dev/null; then
    wait "$reader" 2>/dev/null || true
  else
    wait "$reader" || { echo "mount_bench: dd of big.bin failed on $target" >&2; return 1; }
    echo "$target" >> "$WORK/read-ended-first"
  fi
  echo "$listed"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A SAMPLES RESULT
TARGETS=(ext4-kernel passthrough_hp fuse-floor exfat-fuse ntfs-3g gocryptfs tvc-exfat tvc-ntfs tvc-fat32 tva)
[ -n "$BASELINE" ] && TARGETS+=(base-exfat base-ntfs base-fat32 base-tva)
# The eight readers come last: the host's lock figures at exit are theirs.
MEASURES=(read_big list_all list_during_read cat_small1 cat_small8)
for run in $(seq 1 "$RUNS"); do
  echo "run $run of $RUNS"
  for target in "${TARGETS[@]}"; do
    for measure in "${MEASURES[@]}"; do
      mount_target "$target"
      drop_caches
      if [ "$measure" = list_during_read ]; then
        SAMPLES[$target,$measure]+="$(list_during_read) "
      else
        SAMPLES[$target,$measure]+="$(seconds "$measure") "
      fi
      unmount_target
    done
  done
done
# Where a server's time goes while one reader reads every small file: the
# functions it spends it in, and the requests the kernel sent it per file.
profile_target() {  # target
  local data=$WORK/profile-$1.data requests=$WORK/requests-$1.data recorder tracer
  mount_target "$1"
  drop_caches
  perf record -q -e cpu-clock -F 2000 -g -p "$HOST_PID" -o "$data" >/dev/null 2>&1 &
  recorder=$!
  perf record -q -e fuse:fuse_request_send -a -o "$requests" >/dev/null 2>&1 &
  tracer=$!
  sleep 1
  seconds cat_small1 >/dev/null
  kill -INT "$recorder" "$tracer"
  wait "$recorder" "$tracer" || true
  unmount_target
  echo "profile of $1, one reader of the small files:"
  perf report -i "$data" --stdio --no-children --sort dso,sym --percent-limit 1.5 -g none 2>/dev/null |
    grep -E '^ +[0-9]' | head -n 25
  echo "  FUSE requests per small file:"
  perf script -i "$requests" 2>/dev/null | grep -o 'opcode [0-9]* ([A-Z_]*)' | sort | uniq -c | sort -rn |
    awk -v n="$SMALL_FILES" '{ printf "    %-28s %8.2f\n", $4, $1 / n }'
}
if [ -n "$PROFILE" ]; then
  echo "profiling round"
  PROFILED=(passthrough_hp tvc-exfat tvc-fat32 tvc-ntfs tva)
  [ -n "$BASELINE" ] && PROFILED+=(base-exfat base-fat32 base-ntfs base-tva)
  for target in "${PROFILED[@]}"; do profile_target "$target"; done
fi
for target in "${TARGETS[@]}"; do
  for measure in "${MEASURES[@]}"; do
    RESULT[$target,$measure]=$(printf '%s\n' ${SAMPLES[$target,$measure]} | median)
    printf '%-14s %-16s %8.3f s' "$target" "$measure" "${RESULT[$target,$measure]}"
    case $measure in
      cat_small*) awk -v n="$SMALL_FILES" -v t="${RESULT[$target,$measure]}" 'BEGIN { printf " %9.0f files/s", n / t }' ;;
    esac
    echo
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
goals() {  # prefix (tvc or base)
  local p=$1 kind base
  for kind in exfat ntfs; do
    base=$([ $kind = exfat ] && echo exfat-fuse || echo ntfs-3g)
    echo "  dd $kind container vs gocryptfs:   $(ratio "${RESULT[gocryptfs,read_big]}" "${RESULT[$p-$kind,read_big]}") (goal >= 1.5)"
    echo "  dd $kind container vs $base: $(ratio "${RESULT[$base,read_big]}" "${RESULT[$p-$kind,read_big]}") (goal >= 1.0)"
  done
  echo "  ls -lR exfat container vs exfat-fuse:   $(ratio "${RESULT[exfat-fuse,list_all]}" "${RESULT[$p-exfat,list_all]}") (goal >= 1.0)"
  echo "  cat small ntfs container vs ntfs-3g:    $(ratio "${RESULT[ntfs-3g,cat_small1]}" "${RESULT[$p-ntfs,cat_small1]}") (goal >= 1.0)"
}
# The same tree through a user-space server that only passes calls on: what
# tessarinefs must match. The kernel's own ext4 is the limit of any of them.
server_goals() {  # target...
  local t pt=passthrough_hp
  local ext4_cat ext4_ls
  ext4_cat=$(ratio "${RESULT[ext4-kernel,cat_small1]}" "${RESULT[$pt,cat_small1]}")
  ext4_ls=$(ratio "${RESULT[ext4-kernel,list_all]}" "${RESULT[$pt,list_all]}")
  for t in "$@"; do
    echo "  $t:"
    echo "    cat small (1 reader), time / passthrough_hp's:  $(ratio "${RESULT[$t,cat_small1]}" "${RESULT[$pt,cat_small1]}") (goal <= 1.0; ext4-kernel $ext4_cat, the limit)"
    echo "    ls -lR, time / passthrough_hp's:                $(ratio "${RESULT[$t,list_all]}" "${RESULT[$pt,list_all]}") (goal <= 1.0; ext4-kernel $ext4_ls, the limit)"
    echo "    8 readers' files/s / 1 reader's files/s:        $(ratio "${RESULT[$t,cat_small1]}" "${RESULT[$t,cat_small8]}") (goal >= 4.0)"
    echo "    8 readers' time / fuse-floor's 8 readers' time:  $(ratio "${RESULT[$t,cat_small8]}" "${RESULT[fuse-floor,cat_small8]}") (1 reader: $(ratio "${RESULT[$t,cat_small1]}" "${RESULT[fuse-floor,cat_small1]}"))"
    echo "    ls -lR during dd, time / ls -lR alone's time:   $(ratio "${RESULT[$t,list_during_read]}" "${RESULT[$t,list_all]}") (goal <= 1.5)"
  done
}
echo "goals (a ratio is speed over the other's speed: 1.00 or more meets a goal of 1.0x):"
goals tvc
echo
echo "goals against passthrough_hp (each ratio says which way it runs: a time over a time, lower is faster;"
echo "files/s over files/s, higher is faster):"
server_goals tvc-exfat tvc-fat32 tvc-ntfs tva
echo "  the yardsticks themselves:"
for target in ext4-kernel passthrough_hp fuse-floor; do
  echo "    $target 8 readers' files/s / 1 reader's: $(ratio "${RESULT[$target,cat_small1]}" "${RESULT[$target,cat_small8]}"),"\
    "ls -lR during dd / alone, time: $(ratio "${RESULT[$target,list_during_read]}" "${RESULT[$target,list_all]}")"
done
if [ -s "$WORK/read-ended-first" ]; then
  echo "  the dd ended before the listing did (that listing was not wholly under load):"
  sort "$WORK/read-ended-first" | uniq -c | awk '{ printf "    %s: %d of the runs\n", $2, $1 }'
fi
if [ -n "$BASELINE" ]; then
  echo
  echo "the same ratios of the baseline build ($BASELINE):"
  goals base
  server_goals base-exfat base-fat32 base-ntfs base-tva
fi
if grep -qs 'lock' "$WORK"/host-tv*.log; then
  echo
  echo "the locks at the exit of each storage's last mount (eight readers of the small files):"
  for target in tvc-exfat tvc-ntfs tvc-fat32 tva; do
    echo "  $target:"
    grep 'lock' "$WORK/host-$target.log" | tail -n 3 | sed 's/^/    /'
  done
else
  echo "lock wait times: not reported by this build of tessarinefs"
fi
