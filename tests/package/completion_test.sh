#!/usr/bin/env bash
# The bash completion of the four programs, as a user's interactive bash with bash-completion
# runs it: a real shell on a pseudo-terminal is sent each line and a Tab, so that it splits the
# words as it does at a prompt (at every ':' and '=' too), and a probe around each program's
# completion function hands back what the line would become with each candidate, and whether a
# space would follow. Every option that a program's --help names (a command's own where it
# belongs, and nowhere else) must be offered; connection texts, port aliases, devices and the
# simulator's values are checked against a table.
# Usage: completion_test.sh SOURCE_DIR "PROGRAM;PROGRAM..." (the built programs, for their --help)
set -u
source_dir=$1
IFS=';' read -r -a programs <<<"$2"
scratch=$(mktemp -d)
shell=
cleanup() {
  exec 3>&- 4<&-
  [ -n "$shell" ] && kill "$shell" 2>/dev/null && wait "$shell" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

declare -A path_of
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "FAIL: no program $program"; exit 1; }
  path_of[${program##*/}]=$program
done
for name in vord vordctl vord-module-sim vord-trend; do
  [ -n "${path_of[$name]-}" ] || { echo "FAIL: $name is not among the programs given"; exit 1; }
done

# The shell's world: its own home (no user's ~/.bash_completion or inputrc), a private port
# alias directory with a live alias COM7, a dangling COM8 and two links whose names are no COMn,
# and a folder with one file to complete.
mkdir -p "$scratch/home" "$scratch/files" "$scratch/run/vord-ports" "$scratch/open/vord-ports"
chmod 700 "$scratch/run" "$scratch/run/vord-ports"
: >"$scratch/device"
ln -s "$scratch/device" "$scratch/run/vord-ports/COM7"
ln -s "$scratch/gone" "$scratch/run/vord-ports/COM8"
ln -s "$scratch/device" "$scratch/run/vord-ports/COM0"
ln -s "$scratch/device" "$scratch/run/vord-ports/COMX"
# The same alias in a directory that others may enter, which the driver does not use.
chmod 755 "$scratch/open" "$scratch/open/vord-ports"
ln -s "$scratch/device" "$scratch/open/vord-ports/COM7"
: >"$scratch/files/cabinet-4.conf"
printf '%s\n' 'name = "Line 4"' '[[modules]]' 'tag = "X3.4"' '[[modules]]' '  tag="X3.5"  # spare' \
  >"$scratch/files/line-4.toml"

for name in vord vordctl vord-module-sim vord-trend; do
  bash -n "$source_dir/completion/$name" || { echo "FAIL: completion/$name does not parse"; exit 1; }
done
[ -r /usr/share/bash-completion/bash_completion ] ||
  { echo "FAIL: bash-completion is not installed"; exit 1; }
command -v script >/dev/null || { echo "FAIL: no script (bsdutils) for a pseudo-terminal"; exit 1; }

mkfifo "$scratch/keys" "$scratch/answers"
cat >"$scratch/rc" <<'EOF'
PS1='$ '
HISTFILE=
source /usr/share/bash-completion/bash_completion
declare -A _probe_function
for _probe_program in vord vordctl vord-module-sim vord-trend; do
  source "$PROBE_COMPLETIONS/$_probe_program"
  [[ $(complete -p "$_probe_program") =~ -F\ ([^ ]+) ]] &&
    _probe_function[$_probe_program]=${BASH_REMATCH[1]}
  complete -F _probe "$_probe_program"
done
# What the line becomes with each candidate: the line up to the word the line editor replaces,
# which begins after the last word break character, then the candidate.
_probe() {
  "${_probe_function[$1]}" "$@"
  local line=${COMP_LINE:0:COMP_POINT} candidate before i
  for ((i = ${#line}; i > 0; i--)); do
    [[ $COMP_WORDBREAKS == *"${line:i-1:1}"* ]] && break
  done
  before=${line:0:i}
  {
    [[ $(compopt) == *"-o nospace"* ]] && echo nospace || echo space
    for candidate in "${COMPREPLY[@]}"; do
      printf '%s\n' "$before$candidate"
    done
    echo .
  } >"$PROBE_ANSWERS"
}
_probe_ran() { echo . >"$PROBE_ANSWERS"; }
_probe_ran
EOF

exec 4<>"$scratch/answers"
(cd "$scratch/files" &&
  env -i PATH="$PATH" HOME="$scratch/home" TERM=dumb INPUTRC=/dev/null LC_ALL=C.UTF-8 \
    XDG_RUNTIME_DIR="$scratch/run" DISPLAY=:5 \
    PROBE_COMPLETIONS="$source_dir/completion" PROBE_ANSWERS="$scratch/answers" \
    script -qfec "bash --noprofile --rcfile $scratch/rc -i" /dev/null \
    <"$scratch/keys" >"$scratch/screen" 2>&1) &
shell=$!
exec 3>"$scratch/keys"

# Waits for the shell's answer and puts it in answer (its lines; the first is space or nospace).
answer=()
receive() {
  local line
  answer=()
  while IFS= read -r -t 10 -u 4 line; do
    [ "$line" = . ] && return 0
    answer+=("$line")
  done
  echo "FAIL: the shell gave no answer; its screen:"
  cat "$scratch/screen"
  exit 1
}
receive

# Runs a command line in the shell, such as one that changes its environment.
run() {
  printf '%s; _probe_ran\n' "$1" >&3
  receive
  unset completed
  declare -gA completed
}

# Completes a line once (a cache holds it) and leaves the words it would end in in words, and
# space or nospace in spacing.
declare -A completed
words=()
spacing=
complete_line() {
  if [ -z "${completed[$1]+set}" ]; then
    # The line is killed only once the shell has answered: until its line editor reads the
    # keys, the terminal's own line discipline would take the kill character.
    printf '%s\t' "$1" >&3
    receive
    printf '\025' >&3
    completed[$1]=$(printf '%s\n' "${answer[@]}")
  fi
  local lines=() line
  mapfile -t lines <<<"${completed[$1]}"
  spacing=${lines[0]}
  words=()
  for line in "${lines[@]:1}"; do
    words+=("${line##* }")
  done
}

# check LINE offers WORD... | lacks WORD... | only WORD | starts PREFIX | nothing | nospace | space
check() {
  local line=$1 verb=$2 word w found
  shift 2
  complete_line "$line"
  local got="'$line' gave [${words[*]}] ($spacing)"
  case $verb in
    offers | lacks)
      (($#)) || fail "check '$line' $verb: no words to look for"
      for word in "$@"; do
        found=
        for w in "${words[@]}"; do
          [ "$w" = "$word" ] && found=1
        done
        [ "$verb" = offers ] && [ -z "$found" ] && fail "$got: no $word"
        [ "$verb" = lacks ] && [ -n "$found" ] && fail "$got: $word, which does not belong"
      done
      ;;
    only) [[ ${#words[@]} -eq 1 && ${words[0]} == "$1" ]] || fail "$got: not only $1" ;;
    starts)
      [ "${#words[@]}" -gt 0 ] || fail "$got: nothing"
      for w in "${words[@]}"; do
        [[ $w == "$1"* ]] || fail "$got: $w does not start with $1"
      done
      ;;
    nothing) [ "${#words[@]}" -eq 0 ] || fail "$got: wanted nothing" ;;
    nospace | space) [ "$spacing" = "$verb" ] || fail "$got: wanted $verb" ;;
    *) fail "check '$line': unknown verb $verb" ;;
  esac
}

# The options a help text names: its option lines (indented, the names before the gap to their
# description) and the bracketed ones of its Usage line.
options_of() {
  {
    grep -E '^ +-' | sed -E 's/^ +//; s/  .*//' | grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,'
  } <<<"$1"
  sed -n 's/^Usage: //p' <<<"$1" | grep -oE '\[--?[a-zA-Z][a-z-]*' | tr -d '['
}
has() {
  local word=$1 w
  shift
  for w in "$@"; do
    [ "$w" = "$word" ] && return 0
  done
  return 1
}

# vordctl: the global options everywhere, each command's own after it and after no other.
vordctl=${path_of[vordctl]}
usage=$("$vordctl" --help) || fail "vordctl --help failed"
mapfile -t global < <(options_of "$usage")
mapfile -t commands < <(sed -n '/^Commands:/,/^$/p' <<<"$usage" | sed -n 's/^  \([a-z]\+\).*/\1/p')
[ "${#commands[@]}" -gt 0 ] || fail "no commands found in vordctl --help"
[ "${#global[@]}" -gt 0 ] || fail "no options found in vordctl --help"
declare -A own
every=()
for command in "${commands[@]}"; do
  text=$("$vordctl" "$command" --help) || fail "vordctl $command --help failed"
  own[$command]=$({
    options_of "$text"
    sed -n "/^Commands:/,/^\$/s/^  $command \(.*\)/\1/p" <<<"$usage" | sed -E 's/  .*//' |
      grep -oE '\[--?[a-zA-Z][a-z-]*' | tr -d '['
  } | sort -u | tr '\n' ' ')
  read -r -a allowed <<<"${own[$command]}"
  every+=("${allowed[@]}")
done
check 'vordctl ' offers "${commands[@]}" help
check 'vordctl -' offers "${global[@]}"
elsewhere=()
for option in "${every[@]}"; do
  has "$option" "${global[@]}" || elsewhere+=("$option")
done
check 'vordctl -' lacks "${elsewhere[@]}"
for command in "${commands[@]}"; do
  read -r -a allowed <<<"${own[$command]}"
  check "vordctl $command -" offers "${global[@]}" "${allowed[@]}"
  ((${#allowed[@]})) && check "vordctl -a 2 $command -" offers "${allowed[@]}"
  elsewhere=()
  for option in "${every[@]}"; do
    has "$option" "${global[@]}" "${allowed[@]}" || elsewhere+=("$option")
  done
  ((${#elsewhere[@]})) && check "vordctl $command -" lacks "${elsewhere[@]}"
done
# The other programs: every option of their --help.
for name in vord vord-module-sim vord-trend; do
  text=$("${path_of[$name]}" --help) || fail "$name --help failed"
  mapfile -t options < <(options_of "$text")
  [ "${#options[@]}" -gt 0 ] || fail "no options found in $name --help"
  check "$name -" offers "${options[@]}"
done

# Commands, options and their places.
check 'vord-trend -c serialPort:COM7' offers serialPort:COM7/38400/8/2
check 'vord-trend ' offers line-4.toml
check 'vord-trend line-4.toml ' offers X3.4 X3.5
check 'vord-trend --interval 100 line-4.toml X3.4 X3.' offers X3.5
check 'vord-trend line-4.toml -' lacks -c -a
check 'vordctl find --settings 96' offers 9600 9600/8/1/E
check 'vordctl find --units ' nothing
check 'vordctl find --budget ' nothing
check 'vordctl find -c tcp:h:502 -c tc' starts tcp:
check 'vordctl clone f 2 --fl' only --flash
check 'vordctl write f.conf --fl' only --flash
check 'vordctl read --fl' nothing
check 'vordctl --connection=tcp:h:502 -a 3 --timeout 50 clone f 2 --fl' only --flash
check 'vordctl -c serialPort:COM3/38400/8/2 read --js' only --json
check 'vordctl help cl' only clone
check 'vordctl help c' offers clone cabinet
check 'vordctl cabinet ' only init
check 'vordctl audit --s' only --scan
check 'vordctl help ' lacks help
check 'vordctl rea' only read
check 'vordctl re' offers read record
check 'vordctl record --veri' only --verify
check 'vordctl record c.toml -o r.html --js' only --json
check 'vordctl record --seconds ' nothing
check 'vordctl outputs -- -' nothing
check 'vordctl outputs -5 1 --tr' only --trace
# Files where a command takes one, nothing where it takes a number.
check 'vordctl write ' offers cabinet-4.conf
check 'vordctl diff cabinet-4.conf ' offers cabinet-4.conf
check 'vordctl clone ' offers cabinet-4.conf
check 'vordctl clone cabinet-4.conf ' nothing
check 'vordctl clone cabinet-4.conf 3 ' nothing
check 'vordctl read -o ' offers cabinet-4.conf
check 'vordctl read --output=cab' only --output=cabinet-4.conf
check 'vordctl --trace ' offers cabinet-4.conf
check 'vordctl -a ' nothing

# Connection texts, after -c, --connection and --connection=, a colon being a word break.
check 'vordctl -c ' offers serialPort: tcp: serialPort:COM3/38400/8/2
check 'vordctl -c s' starts serialPort:
check 'vordctl -c serialPort:COM3' offers serialPort:COM3/38400/8/2 serialPort:COM3/19200/8/1/E
check 'vordctl -c serialPort:COM3' starts serialPort:COM3/
check 'vordctl --connection serialPort:COM3/' offers serialPort:COM3/9600/8/2
check 'vordctl --connection=serialPort:COM3/19' offers --connection=serialPort:COM3/19200/8/1/E
check 'vordctl -c serialPort:COM3/38400/' offers serialPort:COM3/38400/8/1/O serialPort:COM3/38400/8/1
check 'vordctl -c serialPort:COM3/38400/7/' offers serialPort:COM3/38400/7/2 serialPort:COM3/38400/7/1/E
check 'vordctl -c serialPort:COM3/38400/8/2' offers serialPort:COM3/38400/8/2 \
  serialPort:COM3/38400/8/2/rts serialPort:COM3/38400/8/2/rts-low
check 'vordctl -c serialPort:COM3/38400/8/2/' offers serialPort:COM3/38400/8/2/E \
  serialPort:COM3/38400/8/2/rts
check 'vordctl -c serialPort:COM3/38400/8/2/r' offers serialPort:COM3/38400/8/2/rts \
  serialPort:COM3/38400/8/2/rts-low
check 'vordctl -c serialPort:COM3/19200/8/1/E/rts-' only serialPort:COM3/19200/8/1/E/rts-low
check 'vordctl -c serialPort:COM3/19200/8/1/E/rts-' space
check 'vordctl -c serialPort:COM3/9600' lacks serialPort:COM3/9600/8/2/rts
check 'vordctl -c serialPort:com4' offers serialPort:com4/38400/8/2
check 'vordctl -cserialPort:COM3/38400/8/2/rts-' only -cserialPort:COM3/38400/8/2/rts-low
# A device path as the port: its own slashes are not the fields'.
check 'vordctl -c serialPort:/dev/null' offers serialPort:/dev/null/38400/8/2
check 'vordctl -c serialPort:/dev/null/38400/8/2' offers serialPort:/dev/null/38400/8/2/rts
check 'vordctl -c serialPort:/dev/nul' only serialPort:/dev/null
check 'vordctl -c serialPort:/dev/nul' nospace
# Port aliases: the live ones of a private directory, by any case of COM.
check 'vordctl -c serialPort:' offers serialPort:COM7
check 'vordctl -c serialPort:CO' only serialPort:COM7
check 'vordctl -c serialPort:CO' nospace
check 'vordctl -c serialPort:co' only serialPort:COM7
check 'vordctl -c serialPort:' lacks serialPort:COM8 serialPort:COM0 serialPort:COMX
check 'vordctl -c serialPort:COM7' offers serialPort:COM7/38400/8/2
# An alias to a pseudo-terminal (the shell's own) only while its publisher holds the lock.
run 'ln -s "$(tty)" "$XDG_RUNTIME_DIR/vord-ports/COM5"'
check 'vordctl -c serialPort:COM' lacks serialPort:COM5
run 'exec 9>"$XDG_RUNTIME_DIR/vord-ports/COM5.$(tty | tr / %).lock" && flock -x 9'
check 'vordctl -c serialPort:COM' offers serialPort:COM5 serialPort:COM7
run 'exec 9>&-'
check 'vordctl -c serialPort:COM' lacks serialPort:COM5
# TCP, an IPv6 host in brackets with colons of its own.
check 'vordctl -c tcp:1' starts tcp:1
check 'vordctl -c tcp:' offers tcp:127.0.0.1:502 'tcp:[::1]:502'
check 'vordctl -c tcp:[::' offers 'tcp:[::1]:502' 'tcp:[::1]:1502'
check 'vordctl -c tcp:[::' starts 'tcp:[::1]:'
check 'vordctl -c tcp:[::1]:5' only 'tcp:[::1]:502'
check 'vordctl -c tcp:192.0.2.10:' offers tcp:192.0.2.10:502
check 'vordctl -c tcp:[2001:db8::10]:' offers 'tcp:[2001:db8::10]:502'
check 'vordctl --connection=tcp:127.0.0.1:1' only --connection=tcp:127.0.0.1:1502
check 'vordctl -c tcp' only tcp:
check 'vordctl -c tcp' nospace
# $VORD_CONNECTION is offered as well.
run 'export VORD_CONNECTION=tcp:10.0.0.5:1502'
check 'vordctl -c tcp:10' only tcp:10.0.0.5:1502
run 'unset VORD_CONNECTION'
check 'vordctl -c tcp:10' nothing
# An alias directory that others may enter is not used; without a runtime directory the aliases
# are in /tmp/vord-ports-UID, which this test leaves alone.
run "export XDG_RUNTIME_DIR=$scratch/open"
check 'vordctl -c serialPort:CO' nothing

# vord: displays after -display, the colon a word break.
check 'vord --v' only --version
check 'vord -platform o' only offscreen
check 'vord -display ' offers :0 :5
check 'vord -display :' offers :0 :5
check 'vord -display :5' only :5

# vord-module-sim: its values.
check 'vord-module-sim --ali' only --alias
check 'vord-module-sim --alias CO' offers COM3
check 'vord-module-sim --listen :' offers ::1 ::
check 'vord-module-sim --listen=::' offers --listen=::1 --listen=::
check 'vord-module-sim --listen 127' only 127.0.0.1
check 'vord-module-sim --parity ' offers N E O
check 'vord-module-sim --fault ' offers silent late= exception= close
check 'vord-module-sim --fault la' only late=
check 'vord-module-sim --fault la' nospace
check 'vord-module-sim --fault twice' offers twice twice+ twice@
check 'vord-module-sim --fault twice+fl' offers twice+flip twice+flip=
check 'vord-module-sim --fault late=5@' offers late=5@every late=5@block=
check 'vord-module-sim --fault=drip=300@b' only --fault=drip=300@block=
check 'vord-module-sim --fault zer' offers zeros zeros=
check 'vord-module-sim --fault late=5@e' offers late=5@every late=5@every=
check 'vord-module-sim --fault flip@every=3,u' only flip@every=3,unit=
check 'vord-module-sim --ec' offers --echo --echo-damage
check 'vord-module-sim --gat' offers --gateway --gateway-gap
check 'vord-module-sim --rtu' only --rtu-tcp
check 'vord-module-sim --flash ' offers cabinet-4.conf

printf 'exit\n' >&3
exec 3>&-
wait "$shell"
shell=
((failures == 0)) && echo "completion: all checks passed"
exit $((failures > 0))
