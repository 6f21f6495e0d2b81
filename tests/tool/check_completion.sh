#!/usr/bin/env bash
# check_completion.sh KSNUP COMPLETION: the bash completion offers every
# command that `KSNUP --help` lists and every option of create and set, and
# completes the on/off values.
set -u
ksnup=$1
source "$2"
failures=0

# complete WORD...: the completions for the command line "ksnup WORD..."
complete_words() {
  COMP_WORDS=(ksnup "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _ksnup
  echo "${COMPREPLY[*]}"
}

expect() {  # expect WANTED WORD...: WANTED is among the completions
  local wanted=$1
  shift
  local got
  got=" $(complete_words "$@") "
  if [[ $got != *" $wanted "* ]]; then
    echo "ksnup $*<TAB> lacks '$wanted' (got:$got)"
    failures=$((failures + 1))
  fi
}

# The commands that the tool's help lists, under "Subcommands:".
commands=$("$ksnup" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || { echo "no commands in ksnup --help"; exit 1; }
for c in $commands; do expect "$c" ""; done
for c in create set; do
  for option in $("$ksnup" "$c" --help | grep -o -- '--[a-z-]*' | sort -u); do
    [ "$option" = --help ] && continue
    expect "$option" "$c" ""
  done
done
expect on set 1 --one-pass ""
expect off set 1 --require-signature ""
expect off create --backlevel ""
expect on set 1 --remove-dropped ""
expect --repair update 1 ""
expect release lock ""
expect break lock ""
expect --force lock break ""
for sub in check repair backup; do expect "$sub" store ""; done
expect --full store check ""
expect remove package ""
expect --prune import -

exit $((failures > 0))
