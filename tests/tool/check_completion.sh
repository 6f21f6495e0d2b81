#!/usr/bin/env bash
# check_completion.sh KSNUP COMPLETION: the bash completion offers every
# command that `KSNUP --help` lists and every option of create and set,
# completes the on/off values and the entry numbers in use, and keeps a file
# name with a space whole. It works in a store of its own.
set -u
ksnup=$1
source "$2"
failures=0

# complete WORD...: the completions for the command line "ksnup WORD..."
complete_words() {
  COMP_WORDS=("$ksnup" "$@")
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
expect --exit-code check 1 ""
expect --metrics update 1 ""
expect --last log ""
expect rollback help ""

# Entry numbers come from the store, where an entry number goes and only there.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
first=$("$ksnup" create --description a --source 'C:\a' --target 'C:\b')
second=$("$ksnup" create --description b --source 'C:\c' --target 'C:\d')
for command in show set delete hold check update rollback verify log; do
  expect "$first" "$command" ""
  expect "$second" "$command" ""
done
expect "$second" package add ""
got=" $(complete_words show "$first" "") "
[[ $got != *" $second "* ]] || { echo "ksnup show $first <TAB> offers another number"; failures=$((failures + 1)); }

# A file name with a space is one completion, not two.
touch "$work/my entries.json" "$work/my keys.pub"
for line in "import" "trust add" "update 1 --metrics" "store backup"; do
  read -r -a words <<<"$line"
  COMP_WORDS=("$ksnup" "${words[@]}" "$work/my e")
  COMP_CWORD=${#words[@]}
  COMP_CWORD=$((COMP_CWORD + 1))
  COMPREPLY=()
  _ksnup
  if [[ ${#COMPREPLY[@]} -ne 1 || ${COMPREPLY[0]} != "$work/my entries.json" ]]; then
    echo "ksnup $line '$work/my e'<TAB> gives ${#COMPREPLY[@]} words: ${COMPREPLY[*]}"
    failures=$((failures + 1))
  fi
done

exit $((failures > 0))
