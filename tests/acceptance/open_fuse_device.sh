# Sourced by the acceptance scripts. Users mount through fusermount3, which
# needs /dev/fuse as Debian leaves it (0666): opened for the while, its mode
# put back afterwards. The device is shared with every test run on the
# machine, as tests/support/open_fuse_device.h shares it: a holder's file
# named by its pid, the mode found by the first holder recorded, and put back
# by the last live one; turns taken with a flock.
fuse_share=/run/lock/tessarine-fuse-device
fuse_holder=
hold_open_fuse_device() {
  mkdir -p /run/lock
  {
    flock -x 9
    mkdir -p "$fuse_share"
    [ -s "$fuse_share/mode" ] || stat -c %a /dev/fuse >"$fuse_share/mode"
    chmod a+rw /dev/fuse
    : >"$fuse_share/holder.$$.acceptance"
  } 9>>"$fuse_share.lock"
  fuse_holder=$fuse_share/holder.$$.acceptance
}
release_open_fuse_device() {
  [ -n "$fuse_holder" ] || return 0
  {
    flock -x 9
    rm -f "$fuse_holder"
    local holder pid alive=
    for holder in "$fuse_share"/holder.*; do
      [ -e "$holder" ] || continue
      pid=${holder#"$fuse_share"/holder.}
      pid=${pid%%.*}
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    if [ -z "$alive" ]; then
      [ -s "$fuse_share/mode" ] && chmod "$(cat "$fuse_share/mode")" /dev/fuse
      rm -rf "${fuse_share:?}"/*
    fi
  } 9>>"$fuse_share.lock"
  fuse_holder=
}
