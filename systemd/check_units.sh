#!/usr/bin/env bash
# Checks the systemd user units that `cmake --install` put into PREFIX with
# systemd-analyze verify, as the user's service manager would load them, and
# rates the service's sandbox with systemd-analyze security:
#   systemd/check_units.sh PREFIX
# The service must name PREFIX's ksnup, which must exist, have a start
# timeout and rate below 6.0; its manual page is looked up in PREFIX. Exits
# with 77 where systemd-analyze is missing.
set -euo pipefail
prefix="$(cd "$1" && pwd)"
units="$prefix/lib/systemd/user"
fail() { echo "systemd units: $*" >&2; exit 1; }
for unit in ksnup-update.service ksnup-update.timer; do
  [ -s "$units/$unit" ] || fail "$units/$unit was not installed"
done
grep -qx "ExecStart=$prefix/bin/ksnup update --all --wait [0-9]* --metrics-dir=\${KSNUP_METRICS_DIR}" \
  "$units/ksnup-update.service" ||
  fail "the service does not run $prefix/bin/ksnup update --all --wait with the metrics folder"
grep -qx "TimeoutStartSec=2h" "$units/ksnup-update.service" || fail "the service has no start timeout of 2 h"
grep -qx "FixedRandomDelay=no" "$units/ksnup-update.timer" && grep -qx "Persistent=true" "$units/ksnup-update.timer" ||
  fail "the timer does not spread its caught-up runs"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd units: systemd-analyze is not installed, not verified"
  exit 77
fi
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
man=no
command -v man >/dev/null && man=yes
XDG_RUNTIME_DIR="$runtime" MANPATH="$prefix/share/man" \
  systemd-analyze --user --man="$man" verify "$units/ksnup-update.service" "$units/ksnup-update.timer"
# The rating runs from 0 (safe) to 10; --threshold counts in tenths and
# fails above it.
XDG_RUNTIME_DIR="$runtime" systemd-analyze security --user --offline=yes --threshold=59 \
  "$units/ksnup-update.service" >"$runtime/security.txt" 2>&1 ||
  { tail -n 40 "$runtime/security.txt"; fail "the service's sandbox rates 6.0 or worse"; }
grep "Overall exposure level" "$runtime/security.txt"
echo "systemd units verified"
