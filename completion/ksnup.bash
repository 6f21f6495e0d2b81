# Bash completion for ksnup: its commands, their options, the on/off values,
# the entry numbers in use (asked of the tool itself) and file names for
# import, store backup and the metrics file. Needs nothing beyond bash itself.

# File (or, with -d, folder) names, each kept whole: a name with a space is
# one completion, and readline quotes it.
_ksnup_files() {
  local kind=-f
  [[ ${1-} == -d ]] && kind=-d
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$kind" -- "$cur")
}

# The entry numbers in use, from `ksnup list --json`.
_ksnup_entries() {
  "${COMP_WORDS[0]}" list --json 2>/dev/null | sed -n 's/^ *"number": \([0-9]*\),*$/\1/p'
}

_ksnup() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  # The command (and for package, lock, store and trust, its sub-command) typed so far.
  # `positionals` counts the arguments typed after them, so the entry number
  # is offered only where one goes.
  local command="" sub="" i word positionals=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -* ]] && continue
    if [[ -z $command ]]; then
      command=$word
    elif [[ -z $sub && ( $command == package || $command == lock || $command == store || $command == trust ) ]]; then
      sub=$word
    else
      positionals=$((positionals + 1))
    fi
  done
  local entries=""
  case $command in
    show|set|delete|hold|unhold|check|update|rollback|verify|log)
      [[ $positionals -eq 0 && $cur != -* ]] && entries=$(_ksnup_entries) ;;
    package)
      [[ -n $sub && $positionals -eq 0 && $cur != -* ]] && entries=$(_ksnup_entries) ;;
  esac

  local onoff="--file-driven --pkg-driven --subdirectory --one-pass --backlevel --require-signature --remove-dropped"
  local policy="--signed-name --signatures-required --freshness"
  case $prev in
    --file-driven|--pkg-driven|--subdirectory|--one-pass|--backlevel|--require-signature|--remove-dropped)
      COMPREPLY=($(compgen -W "on off" -- "$cur"))
      return ;;
    --description|--source|--target|--callback|--attributes|--package|--expires|--sequence|--name|--signed-name|--signatures-required|--freshness|--expires-hours)
      COMPREPLY=()
      return ;;
    --key|--metrics)
      _ksnup_files
      return ;;
    --metrics-dir)
      _ksnup_files -d
      return ;;
    --wait|--last|--workers)
      COMPREPLY=()
      return ;;
  esac

  local words
  case $command in
    "")
      words="list show create set delete hold unhold package lock store where status export import check update rollback verify keygen sign timestamp trust log help --json --help --version" ;;
    create)
      words="--description --source --target --callback --attributes --package $onoff $policy --json --help" ;;
    set)
      words="--description --source --target --callback --attributes $onoff $policy --json --help" ;;
    package)
      if [[ -z $sub ]]; then words="list add remove --help"; else words="--json --help"; fi ;;
    lock)
      case $sub in
        "") words="release break --json --help" ;;
        break) words="--force --json --help" ;;
        *) words="--help" ;;
      esac ;;
    store)
      case $sub in
        "") words="check repair backup --help" ;;
        check) words="--full --json --help" ;;
        backup)
          if [[ $cur != -* ]]; then
            _ksnup_files
            return
          fi
          words="--json --help" ;;
        *) words="--json --help" ;;
      esac ;;
    check)
      words="--force --exit-code --json --help" ;;
    verify)
      words="--json --help" ;;
    update)
      words="--all --dry-run --force --repair --keep-on-callback-failure --wait --workers --metrics --metrics-dir --json --help" ;;
    sign)
      if [[ $cur != -* ]]; then
        _ksnup_files -d
        return
      fi
      words="--key --name --add-signature --expires --sequence --json --help" ;;
    timestamp)
      if [[ $cur != -* ]]; then
        _ksnup_files -d
        return
      fi
      words="--key --expires-hours --json --help" ;;
    trust)
      if [[ -z $sub ]]; then
        words="add list remove --help"
      elif [[ $sub == add && $cur != -* ]]; then
        _ksnup_files
        return
      else
        words="--json --help"
      fi ;;
    import)
      if [[ $cur != -* ]]; then
        _ksnup_files
        return
      fi
      words="--check --exit-code --prune --json --help" ;;
    log)
      words="--last --json --help" ;;
    help)
      [[ $positionals -eq 0 ]] || return
      words="list show create set delete hold unhold package lock store where status export import check update rollback verify keygen sign timestamp trust log" ;;
    *)
      words="--json --help" ;;
  esac
  COMPREPLY=($(compgen -W "$words $entries" -- "$cur"))
}
complete -F _ksnup ksnup
