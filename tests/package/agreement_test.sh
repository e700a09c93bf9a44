#!/usr/bin/env bash
# Each program's --help, manual page and bash completion name the same options: every option in
# one is in the other two (vordctl: its global options, its commands, and each command's own).
# The simulator's fault kinds in its --help are those its completion offers and its manual names.
# The help is the built programs' own, the manual and the completion this tree's.
# Usage: agreement_test.sh SOURCE_DIR "PROGRAM;PROGRAM..." (the built programs)
set -u
source_dir=$1
IFS=';' read -r -a programs <<<"$2"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

declare -A path_of
for program in "${programs[@]}"; do
  path_of[${program##*/}]=$program
done
for name in vord vordctl vord-module-sim vord-trend; do
  [ -x "${path_of[$name]-}" ] || { echo "FAIL: $name is not among the programs given"; exit 1; }
done
[ -r /usr/share/bash-completion/bash_completion ] ||
  { echo "FAIL: bash-completion is not installed"; exit 1; }

# The options a help text lists: its option lines, indented, the names before the gap to their
# description.
help_options() {
  grep -E '^ +-' <<<"$1" | sed -E 's/^ +//; s/  .*//' | grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' |
    tr -d ' ,' | sort -u
}

# Every option a manual page names, one "SECTION<tab>ENTRY<tab>OPTION" line each: ENTRY is the
# first word of the tag of the .TP paragraph it stands in.
manual_options() {
  awk '
    {
      line = $0
      gsub(/\\-/, "-", line); gsub(/\\f[BIRP]/, "", line); gsub(/"/, " ", line)
      if (line ~ /^\.SH /) { section = substr(line, 5); gsub(/^ +| +$/, "", section); entry = ""; next }
      if (line ~ /^\.TP/) { tag = 1; next }
      sub(/^\.[A-Z]+ */, "", line)
      if (tag) { split(line, words, /[ []+/); entry = words[1]; tag = 0 }
      rest = " " line
      while (match(rest, /[ [(,]--?[a-zA-Z][a-zA-Z-]*/)) {
        print section "\t" entry "\t" substr(rest, RSTART + 1, RLENGTH - 1)
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' "$source_dir/man/$1.1"
}
# The options of one section (and one entry of it, when given).
manual_section() {
  awk -F '\t' -v section="$2" -v entry="${3-}" \
    '$1 == section && (entry == "" || $2 == entry) { print $3 }' <<<"$1" | sort -u
}

# What the completion offers for a line, as bash-completion runs it.
source "$(dirname "$0")/completion_words.sh"
completions() {
  completion_words "$source_dir/completion/$1" "$2" | sort -u
}

# agree [-e] WHAT NAME LIST NAME LIST...: every word of a list is in each other list; none may
# be empty, unless -e.
agree() {
  local empty='' what word i
  [ "$1" = -e ] && empty=1 && shift
  what=$1
  shift
  local -a names=() lists=()
  while (($#)); do
    names+=("$1")
    lists+=("$2")
    [ -n "$2$empty" ] || fail "$what: the $1 names none"
    shift 2
  done
  for word in $(printf '%s\n' "${lists[@]}" | sort -u); do
    for i in "${!names[@]}"; do
      [[ $'\n'"${lists[i]}"$'\n' == *$'\n'"$word"$'\n'* ]] ||
        fail "$what: $word is not in the ${names[i]}"
    done
  done
}
without() { comm -23 <(printf '%s\n' "$1" | sed '/^$/d' | sort -u) <(printf '%s\n' "$2" | sort -u); }

for name in vord vord-module-sim vord-trend; do
  help=$("${path_of[$name]}" --help) || fail "$name --help failed"
  manual=$(manual_options "$name")
  agree "$name options" help "$(help_options "$help")" \
    manual "$(manual_section "$manual" OPTIONS)" completion "$(completions "$name" "$name -")"
done

vordctl=${path_of[vordctl]}
usage=$("$vordctl" --help) || fail "vordctl --help failed"
manual=$(manual_options vordctl)
global=$(help_options "$usage")
global_completions=$(completions vordctl 'vordctl -')
agree "vordctl global options" help "$global" \
  manual "$(manual_section "$manual" 'GLOBAL OPTIONS')" completion "$global_completions"
commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\).*/\1/p' <<<"$usage" | sort -u)
manual_commands=$(awk '
  /^\.SH/ { inside = ($0 ~ /^\.SH COMMANDS/); next }
  inside && tag { line = $0; gsub(/\\f[BIRP]/, "", line); sub(/^\.[A-Z]+ +/, "", line)
                  split(line, words, /[ [\\]+/); print words[1]; tag = 0 }
  inside && /^\.TP/ { tag = 1 }' "$source_dir/man/vordctl.1" | sort -u)
agree "vordctl commands" help "$commands" manual "$manual_commands" \
  completion "$(without "$(completions vordctl 'vordctl ')" help)"
for command in $commands; do
  text=$("$vordctl" "$command" --help) || fail "vordctl $command --help failed"
  # A command's entry in the manual may name a global option too, as scan's names --timeout.
  agree -e "vordctl $command options" help "$(help_options "$text")" \
    manual "$(without "$(manual_section "$manual" COMMANDS "$command")" "$global")" \
    completion "$(without "$(completions vordctl "vordctl $command -")" "$global_completions")"
done

# The fault kinds: the first word of each row of the help's fault plans, up to its argument.
simulator_help=$("${path_of[vord-module-sim]}" --help)
kinds=$(sed -n '/^Fault plans/,/^[^ ]/s/^  \([a-z]\+\).*/\1/p' <<<"$simulator_help" | sort -u)
fault_entry=$(awk '/^\.TP/ { getline; inside = ($0 ~ /-\\-fault/) } inside' \
  "$source_dir/man/vord-module-sim.1" | sed -E 's/\\f[BIRP]//g; s/[^a-z]+/\n/g' | sort -u)
agree "vord-module-sim fault kinds" help "$kinds" \
  manual "$(comm -12 <(printf '%s\n' "$kinds") <(printf '%s\n' "$fault_entry"))" \
  completion "$(completions vord-module-sim 'vord-module-sim --fault ' | sed 's/=$//' | sort -u)"

((failures == 0)) && echo "agreement: help, manual and completion name the same options"
exit $((failures > 0))
