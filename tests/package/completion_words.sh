# Sourced by the package's tests: what a bash completion offers for a line, as bash-completion
# runs it, one word a line. Usage: completion_words COMPLETION_FILE LINE
completion_words() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_LINE=$2 COMP_POINT=${#2}
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    $(complete -p "${COMP_WORDS[0]}" | sed -E "s/.* -F ([^ ]+) .*/\1/")
    printf "%s\n" "${COMPREPLY[@]}"' _ "$1" "$2"
}
