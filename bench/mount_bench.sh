#!/usr/bin/env bash
# Mount benchmark (root; not part of CI). One tree - a large file and many
# small files in 100 folders - is read through:
#   exfat-fuse and ntfs-3g on plain images (loop devices), a gocryptfs folder,
#   and the shipped tessarinefs serving containers that wrap the same exFAT,
#   NTFS and FAT32 images (records planted through the hand-over store).
# Every run mounts afresh and drops the kernel's caches; each figure is the
# median of the runs; ratios are printed against the goals.
#
# The runs go round every target in turn, so a change of the machine's load
# weighs on all of them alike.
#
#   BUILD=build/release bench/mount_bench.sh
# Sizes for a quick try: BENCH_BIG_MIB (1024), BENCH_SMALL_FILES (10000), BENCH_RUNS (5).
# BASELINE_TESSARINEFS=/path/to/an/older/tessarinefs also measures that build
# on the exFAT and NTFS containers (targets base-exfat, base-ntfs) in the same runs.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/release}
BIG_MIB=${BENCH_BIG_MIB:-1024}
SMALL_FILES=${BENCH_SMALL_FILES:-10000}
RUNS=${BENCH_RUNS:-5}
TESSARINEFS=$BUILD/fsextension/tessarinefs
TOOL=$BUILD/bench/mount_bench_tool
BASELINE=${BASELINE_TESSARINEFS:-}

[ "$(id -u)" -eq 0 ] || { echo "mount_bench: needs root" >&2; exit 2; }
for program in losetup mkfs.exfat mount.exfat-fuse mkntfs ntfs-3g mkfs.fat gocryptfs; do
  command -v "$program" >/dev/null || { echo "mount_bench: needs $program (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$TESSARINEFS" ] && [ -x "$TOOL" ] ||
  { echo "mount_bench: build tessarinefs and mount_bench_tool in $BUILD first" >&2; exit 2; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "mount_bench: $BASELINE is not an executable" >&2; exit 2; }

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
  for l in "${LOOPS[@]}"; do [ -n "$l" ] && losetup -d "$l" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

PASSWORD="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
TREE=$WORK/tree
echo "making the tree: ${BIG_MIB} MiB file, $SMALL_FILES files of 4 KiB in 100 folders"
mkdir -p "$TREE"
dd if=/dev/urandom of="$TREE/big.bin" bs=1M count="$BIG_MIB" status=none
python3 - "$TREE" "$SMALL_FILES" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "small", "d%02d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d" % i), "wb") as f:
        f.write(os.urandom(4096))
EOF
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
  esac
  if [ $kind = fat32 ]; then
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$TREE"/* ::/
    return
  fi
  attach "$image"
  case $kind in
    exfat) mount.exfat-fuse "$LOOP" "$mnt" ;;
    ntfs) ntfs-3g "$LOOP" "$mnt" ;;
  esac
  MOUNTS+=("$mnt")
  cp -r "$TREE/." "$mnt"
  umount "$mnt"
  detach "$LOOP"
}

echo "filling exFAT, NTFS and FAT32 images of $IMAGE_MIB MiB and a gocryptfs folder"
for kind in exfat ntfs fat32; do fill_image $kind "$WORK/$kind.img"; done
mkdir -p "$WORK/gocrypt.cipher" "$WORK/gocrypt.plain"
printf '%s\n' "$PASSWORD" > "$WORK/gocrypt.pass"
gocryptfs -q -init -passfile "$WORK/gocrypt.pass" "$WORK/gocrypt.cipher" >/dev/null
gocryptfs -q -nosyslog -passfile "$WORK/gocrypt.pass" "$WORK/gocrypt.cipher" "$WORK/gocrypt.plain"
cp -r "$TREE/." "$WORK/gocrypt.plain"
umount "$WORK/gocrypt.plain"

echo "wrapping the images in containers"
for kind in exfat ntfs fat32; do
  printf '%s\n' "$PASSWORD" | "$TOOL" wrap "$WORK/$kind.img" "$WORK/$kind.tvc"
done

MNT=$WORK/mnt
mkdir -p "$MNT"
MOUNTS+=("$MNT")
CURRENT_LOOP=

mount_target() {  # target
  case $1 in
    exfat-fuse) attach "$WORK/exfat.img"; CURRENT_LOOP=$LOOP; mount.exfat-fuse -o ro "$LOOP" "$MNT" ;;
    ntfs-3g) attach "$WORK/ntfs.img"; CURRENT_LOOP=$LOOP; ntfs-3g -o ro "$LOOP" "$MNT" ;;
    gocryptfs) gocryptfs -q -nosyslog -ro -passfile "$WORK/gocrypt.pass" "$WORK/gocrypt.cipher" "$MNT" ;;
    tvc-* | base-*)
      local kind=${1#*-} token program=$TESSARINEFS
      [ "${1%%-*}" = base ] && program=$BASELINE
      token=$(cat /proc/sys/kernel/random/uuid)
      printf '%s\n' "$PASSWORD" | "$TOOL" plant "$WORK/$kind.tvc" "$token"
      exec 3> >(cat > "$WORK/ready")
      TESSARINE_LOCK_STATS=1 "$program" mount -r -o "token=$token" "$WORK/$kind.tvc" "$MNT" --ready-fd 3 \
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
  if [ -n "$CURRENT_LOOP" ]; then
    for _ in $(seq 1 50); do losetup -d "$CURRENT_LOOP" 2>/dev/null && break; sleep 0.1; done
    LOOPS=("${LOOPS[@]/$CURRENT_LOOP}")
    CURRENT_LOOP=
  fi
}

seconds() {  # command...: wall seconds of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' 
}

read_big() { dd if="$MNT/big.bin" of=/dev/null bs=1M status=none; }
list_all() { ls -lR "$MNT" >/dev/null; }
cat_small() { find "$MNT/small" -type f -print0 | xargs -0 -P "$1" -n 200 cat >/dev/null; }
cat_small1() { cat_small 1; }
cat_small4() { cat_small 4; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A SAMPLES RESULT
TARGETS=(exfat-fuse ntfs-3g gocryptfs tvc-exfat tvc-ntfs tvc-fat32)
[ -n "$BASELINE" ] && TARGETS+=(base-exfat base-ntfs)
MEASURES=(read_big list_all cat_small1 cat_small4)
for run in $(seq 1 "$RUNS"); do
  echo "run $run of $RUNS"
  for target in "${TARGETS[@]}"; do
    for measure in "${MEASURES[@]}"; do
      mount_target "$target"
      sync; echo 3 > /proc/sys/vm/drop_caches
      SAMPLES[$target,$measure]+="$(seconds "$measure") "
      unmount_target
    done
  done
done
for target in "${TARGETS[@]}"; do
  for measure in "${MEASURES[@]}"; do
    RESULT[$target,$measure]=$(printf '%s\n' ${SAMPLES[$target,$measure]} | median)
    printf '%-11s %-10s %8.3f s\n' "$target" "$measure" "${RESULT[$target,$measure]}"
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
echo "goals (a ratio is speed over the other's speed: 1.00 or more meets a goal of 1.0x):"
goals tvc
for target in tvc-exfat tvc-ntfs tvc-fat32; do
  echo "  $target 4 readers vs 1 reader:     $(ratio "${RESULT[$target,cat_small1]}" "${RESULT[$target,cat_small4]}")"
done
if [ -n "$BASELINE" ]; then
  echo
  echo "the same ratios of the baseline build ($BASELINE):"
  goals base
fi
if grep -qs 'lock' "$WORK"/host-tvc-*.log; then
  echo
  echo "engine-wide lock at the exit of each container's last mount (4 readers of the small files):"
  for target in tvc-exfat tvc-ntfs tvc-fat32; do
    echo "  $target: $(grep 'lock' "$WORK/host-$target.log" | tail -n 1)"
  done
else
  echo "engine-wide lock wait times: not reported by this build of tessarinefs"
fi
