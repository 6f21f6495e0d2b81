#!/usr/bin/env bash
# Builds the C99 lock peer against an installed ksnup with pkg-config, as an
# outside program would be, and drives the lock across two executables:
#   installed_lock_check.sh WORKDIR
# Needs PKG_CONFIG_PATH to find the installed ksnup.pc and the XDG folders set.
set -euo pipefail
work="$1"
source="$(cd "$(dirname "$0")" && pwd)/lock_peer.c"
mkdir -p "$work/first" "$work/second"
for dir in first second; do
  cc -std=c99 -Wall -Wextra -Werror "$source" -o "$work/$dir/lock_peer" $(pkg-config --cflags --libs ksnup)
done
fail() { echo "installed lock check: $*" >&2; exit 1; }
export KSN_TRACE="$work/trace.txt"

coproc FIRST { "$work/first/lock_peer"; }
first_pid=$FIRST_PID
ask() { echo "$1" >&"${FIRST[1]}"; read -r answer <&"${FIRST[0]}"; echo "$answer"; }

[ "$(ask acquire)" = 1 ] || fail "the first program could not take a free lock"
other="$(printf 'acquire\nfree\nquit\n' | "$work/second/lock_peer" | tr '\n' ' ')"
[ "$other" = "0 6008 bye " ] || fail "the second program got '$other' while the first held the lock"
holder="$(ask holder)"
[ "$holder" = "0 $(( ${#work} + 17 )) $work/first/lock_peer" ] || fail "holder reads '$holder'"
[ "$(ask quit)" = bye ] || fail "the first program did not end"
wait "$first_pid" 2>/dev/null || true

# The first program's unload gave the lock up.
other="$(printf 'acquire\nquit\n' | "$work/second/lock_peer" | tr '\n' ' ')"
[ "$other" = "1 bye " ] || fail "the lock was not free after its holder ended: '$other'"

grep -qP '\tKestrin\tUpdate\tentry\t0$' "$KSN_TRACE" || fail "no entry record of function 0"
grep -qP '\tKestrin\tUpdate\texit\t0\t0\t2$' "$KSN_TRACE" || fail "no exit record of function 0"
echo "installed lock check passed"
