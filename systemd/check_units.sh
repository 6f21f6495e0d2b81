#!/usr/bin/env bash
# Checks the systemd user units that `cmake --install` put into PREFIX with
# systemd-analyze verify, as the user's service manager would load them:
#   systemd/check_units.sh PREFIX
# The service must name PREFIX's ksnup, which must exist, and its manual page
# is looked up in PREFIX. Exits with 77 where systemd-analyze is missing.
set -euo pipefail
prefix="$(cd "$1" && pwd)"
units="$prefix/lib/systemd/user"
fail() { echo "systemd units: $*" >&2; exit 1; }
for unit in ksnup-update.service ksnup-update.timer; do
  [ -s "$units/$unit" ] || fail "$units/$unit was not installed"
done
grep -qx "ExecStart=$prefix/bin/ksnup update --all --wait [0-9]*" "$units/ksnup-update.service" ||
  fail "the service does not run $prefix/bin/ksnup update --all --wait"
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
echo "systemd units verified"
