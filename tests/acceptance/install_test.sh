#!/usr/bin/env bash
# `cmake --install` of this build under a fresh prefix: the programs side by
# side, the command line in bin, each answering --help or --version, and a
# service unit that names this prefix and that systemd accepts as it is.
# The build is TESSARINE_INSTALLED_BUILD_DIR when set (scripts/test: the
# release build), else TESSARINE_BUILD_DIR.
set -euo pipefail
build=${TESSARINE_INSTALLED_BUILD_DIR:-${TESSARINE_BUILD_DIR:?the build folder}}
prefix=$(mktemp -d /tmp/tessarine-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 || {
  cat "$prefix/install.log"
  exit 1
}
libexec=$prefix/libexec/tessarine
for program in tessarine-mount tessarinefs tessarine-guard tessarine-sidebar tessarine-fixture; do
  check "$program is installed in libexec/tessarine" [ -x "$libexec/$program" ]
done
check "bin/tessarine-mount leads to it" [ "$(readlink -f "$prefix/bin/tessarine-mount")" = "$libexec/tessarine-mount" ]
quietly() { "$@" >/dev/null; }
check "tessarine-mount --help exits 0" quietly "$prefix/bin/tessarine-mount" --help
version_says() { "$1" --version | grep -q "^$(basename "$1") [0-9]"; }
check "tessarine-guard --version names itself" version_says "$libexec/tessarine-guard"
check "tessarinefs --version names itself" version_says "$libexec/tessarinefs"
check "tessarine-sidebar --version names itself" version_says "$libexec/tessarine-sidebar"
check "tessarine-guard --help exits 0" quietly "$libexec/tessarine-guard" --help
usage_on_error() {
  local status=0
  "$libexec/tessarinefs" 2>"$prefix/usage" >/dev/null || status=$?
  [ "$status" -eq 2 ] && grep -q "^usage: tessarinefs" "$prefix/usage"
}
check "tessarinefs without arguments says how to call it and exits 2" usage_on_error

unit=$prefix/lib/systemd/system/tessarine-guard.service
check "the unit is installed" [ -f "$unit" ]
check "it starts this prefix's service" grep -qF "ExecStart=$libexec/tessarine-guard " "$unit"
check "it lets this prefix's command line in" grep -qF -- "--client-exe $libexec/tessarine-mount" "$unit"
verified() {
  local said
  said=$(systemd-analyze verify "$unit" 2>&1) || return 1
  [ -z "$said" ] || { echo "$said" | sed 's/^/    | /'; return 1; }
}
check "systemd-analyze verify has nothing to say" verified

sidebar=$prefix/share/dbus-1/services/com.ombrix.tessarinemount.volume-finder-sync.service
check "the session bus starts this prefix's sidebar" grep -qxF "Exec=$libexec/tessarine-sidebar" "$sidebar"
check "the Nautilus module is installed" sh -c "ls '$prefix'/lib*/nautilus/extensions-4/libtessarine-sidebar-nautilus.so >/dev/null"

policy=$prefix/share/polkit-1/actions/com.ombrix.tessarinemount.policy
# The action's defaults for any, inactive and active subjects.
policy_action_says() {
  python3 - "$policy" "$@" <<'PY'
import sys, xml.etree.ElementTree as tree
action = tree.parse(sys.argv[1]).getroot().find("action[@id='%s']" % sys.argv[2])
defaults = action.find("defaults")
sys.exit(0 if [defaults.findtext(k) for k in ("allow_any", "allow_inactive", "allow_active")] == sys.argv[3:] else 1)
PY
}
check "the polkit action of the owner check is installed" \
  policy_action_says com.ombrix.tessarinemount.remove-saved-password no no auth_self
for right in modify-protection perform-file-operation; do
  check "the service's right $right asks an administrator of everybody" \
    policy_action_says "com.ombrix.tessarinemount.guard.$right" auth_admin auth_admin auth_admin
done

[ "$failures" -eq 0 ]
