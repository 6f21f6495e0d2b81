# Bash completion for ksnup: its commands, their options, the on/off values
# and file names for import and store backup. Needs nothing beyond bash itself.
_ksnup() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  # The command (and for package, lock, store and trust, its sub-command) typed so far.
  local command="" sub="" i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -* ]] && continue
    if [[ -z $command ]]; then
      command=$word
    elif [[ -z $sub && ( $command == package || $command == lock || $command == store || $command == trust ) ]]; then
      sub=$word
    fi
  done

  local onoff="--file-driven --pkg-driven --subdirectory --one-pass --backlevel --require-signature --remove-dropped"
  case $prev in
    --file-driven|--pkg-driven|--subdirectory|--one-pass|--backlevel|--require-signature|--remove-dropped)
      COMPREPLY=($(compgen -W "on off" -- "$cur"))
      return ;;
    --description|--source|--target|--callback|--attributes|--package|--expires|--sequence)
      COMPREPLY=()
      return ;;
    --key)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
  esac

  local words
  case $command in
    "")
      words="list show create set delete hold unhold package lock store where status export import check update rollback verify keygen sign trust --json --help --version" ;;
    create)
      words="--description --source --target --callback --attributes --package $onoff --json --help" ;;
    set)
      words="--description --source --target --callback --attributes $onoff --json --help" ;;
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
            COMPREPLY=($(compgen -f -- "$cur"))
            return
          fi
          words="--json --help" ;;
        *) words="--json --help" ;;
      esac ;;
    check)
      words="--force --json --help" ;;
    verify)
      words="--json --help" ;;
    update)
      words="--all --dry-run --force --repair --keep-on-callback-failure --wait --json --help" ;;
    sign)
      COMPREPLY=($(compgen -W "--key --expires --sequence --json --help" -- "$cur") $(compgen -d -- "$cur"))
      return ;;
    trust)
      if [[ -z $sub ]]; then
        words="add list remove --help"
      elif [[ $sub == add && $cur != -* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
      else
        words="--json --help"
      fi ;;
    import)
      if [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
      fi
      words="--check --prune --json --help" ;;
    *)
      words="--json --help" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _ksnup ksnup
