#!/usr/bin/env bash
# make-bash-completion.sh PROGRAM OUTPUT: writes the bash completion of
# PROGRAM (a path to the built program) to OUTPUT, from the words its option
# and command tables give (PROGRAM --completion-words). Run at build time.
set -euo pipefail
program=$1 output=$2
name=$(basename "$program")
fn=_${name//-/_}

words=$("$program" --completion-words)
commands= file_commands= options= value_options= serial= where= file= other=
while read -r key rest; do
  case $key in
    commands) commands=$rest ;;
    file-commands) file_commands=$rest ;;
    options) options=$rest ;;
    value)
      read -r kind switches <<<"$rest"
      pattern=${switches// /|}
      value_options+=${value_options:+|}$pattern
      case $kind in
        SERIAL) serial+=${serial:+|}$pattern ;;
        WHERE) where+=${where:+|}$pattern ;;
        FILE | *.mtp) file+=${file:+|}$pattern ;;
        *) other+=${other:+|}$pattern ;;
      esac ;;
  esac
done <<<"$words"

# One case branch per kind of value the program has.
branches=
[ -n "$serial" ] && branches+="    $serial) _corvane_controllers serial ;;"$'\n'
[ -n "$where" ] && branches+="    $where) _corvane_controllers where ;;"$'\n'
[ -n "$file" ] && branches+="    $file) _corvane_files ;;"$'\n'
[ -n "$other" ] && branches+="    $other) ;;"$'\n'
skip=
[ -n "$value_options" ] && skip="            $value_options) [[ \${COMP_WORDS[i+1]-} == = ]] && ((i++)); ((i++)) ;;"$'\n'

tmp=$output.tmp
cat >"$tmp" <<SCRIPT
# bash completion for $name: its commands, its options, the controllers
# attached for --serial and --path (from 'corvane-cli list --json'), files
# where it takes files. Made from $name's own tables when it was built.

# The attached controllers' KEY ("serial" or "where") that begin with \$cur.
_corvane_controllers() {
    local json value dir=
    # corvane-cli beside the program being completed, else the one on PATH.
    [[ \${COMP_WORDS[0]} == */* ]] && dir=\${COMP_WORDS[0]%/*}/
    # Bounded: a key press must never wait on a controller that does not answer.
    json=\$(timeout 5 "\${dir}corvane-cli" list --json 2>/dev/null) || return 0
    while [[ \$json =~ \"\$1\":\"([^\"]*)\" ]]; do
        value=\${BASH_REMATCH[1]}
        json=\${json#*"\${BASH_REMATCH[0]}"}
        [[ \$value == "\$cur"* ]] && COMPREPLY+=("\$(printf '%q' "\$value")")
    done
}

_corvane_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "\$cur")
}

$fn() {
    COMPREPLY=()
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]-} option
    # --name=VALUE comes as three words: the option, "=" and the value.
    option=\$prev
    if [[ \$cur == = ]]; then option=\$prev cur=; elif [[ \$prev == = ]]; then option=\${COMP_WORDS[COMP_CWORD-2]-}; fi
    case \$option in
$branches    *) option= ;;
    esac
    [[ -n \$option ]] && return 0

    # The command so far: the first word that is neither an option nor an
    # option's value.
    local i word command= ended=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=\${COMP_WORDS[i]}
        if [[ -n \$ended ]]; then command=\${command:-\$word}; continue; fi
        case \$word in
            --) ended=1 ;;
$skip            =) ((i++)) ;;
            -*) ;;
            *) command=\${command:-\$word} ;;
        esac
    done

    if [[ \$cur == -* && -z \$ended ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "\$cur")
    elif [[ -z \$command && -n "$commands" ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "\$cur")
    elif [[ " $file_commands " == *" \$command "* ]]; then
        _corvane_files
    fi
    return 0
}
complete -F $fn $name
SCRIPT
bash -n "$tmp"
mv "$tmp" "$output"
