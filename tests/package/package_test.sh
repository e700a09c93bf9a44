#!/usr/bin/env bash
# Builds the Debian package from this build tree and checks it as a user's machine would take
# it: lintian, its file list, an unpacked copy whose programs run, the desktop entry resolved
# against that copy (Exec, Icon, StartupWMClass on a real X display), the manual pages and the
# bash completion.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR "PROGRAM;PROGRAM..." VERSION
set -u
source=$1
build=$2
IFS=';' read -r -a programs <<<"$3"
version=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
[ "$(basename "$deb")" = "vord_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package file named $(basename "$deb")"

# Lintian: nothing at warning level or above, and every override used is one that matches.
lintian --fail-on error,warning --display-info --show-overrides "$deb" >"$scratch/lintian" 2>&1 ||
  fail "lintian: $(grep -v 'root privileges' "$scratch/lintian")"
grep -qE '^[EWIP]: .*(unused|mismatched)-override' "$scratch/lintian" &&
  fail "lintian: an override matches nothing: $(cat "$scratch/lintian")"

# Dependencies come from the libraries the programs link. libmodbus is the tests' outside
# client only: no program links it, so the package does not depend on it.
depends=$(dpkg-deb -f "$deb" Depends)
# vordctl reads cabinet files with toml++ and seals its records with nettle's SHA-256.
for library in libqt6widgets6 libc6 libtomlplusplus3 libnettle8; do
  # An entry of its own, with or without a version (nettle's shlibs give none).
  grep -qE "(^|, )$library( \(|,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
[[ $depends == *libmodbus* ]] && fail "Depends names libmodbus: $depends"

# The file list, whole.
expected=(
  ./usr/share/applications/vord.desktop ./usr/share/applications/vord-trend.desktop
  ./usr/share/doc/vord/README.md ./usr/share/doc/vord/changelog.gz
  ./usr/share/doc/vord/copyright
  ./usr/share/lintian/overrides/vord
)
for icon in vord vord-trend; do
  expected+=(./usr/share/icons/hicolor/{16x16,32x32,48x48}/apps/$icon.png
             ./usr/share/icons/hicolor/scalable/apps/$icon.svg)
done
for doc in "$source"/docs/*.md "$source"/docs/*.png; do
  expected+=("./usr/share/doc/vord/docs/$(basename "$doc")")
done
for program in "${programs[@]}"; do
  expected+=("./usr/bin/$program" "./usr/share/man/man1/$program.1.gz"
             "./usr/share/bash-completion/completions/$program")
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$scratch/files"
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" >"$scratch/files.diff" ||
  fail "file list differs (- wanted, + packaged): $(cat "$scratch/files.diff")"

# An unpacked copy: every program answers --help and --version from there, without a display.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
# The installed README is the installed system's own (packaging/README.installed.md): its
# links to the docs beside it hold there, and it sends no one to the source tree's build/ or
# scripts/, which an installed system has not.
readme=$root/usr/share/doc/vord/README.md
cmp -s "$readme" "$source/packaging/README.installed.md" ||
  fail "the installed README is not packaging/README.installed.md"
links=$(grep -oE '\]\(docs/[^)#]+' "$readme" | cut -c3- | sort -u)
[ -n "$links" ] || fail "the installed README links none of the docs"
for link in $links; do
  [ -e "$root/usr/share/doc/vord/$link" ] || fail "README links $link, which is not installed"
done
grep -nE '(^|[^a-z/])(\./)?(build|scripts)/' "$readme" &&
  fail "the installed README names paths of the source tree"
for program in "${programs[@]}"; do
  needed=$(readelf -d "$root/usr/bin/$program" | grep NEEDED)
  [ -n "$needed" ] || fail "readelf names no library $program needs"
  grep -i modbus <<<"$needed" && fail "$program needs libmodbus"
done
for program in "${programs[@]}"; do
  "$root/usr/bin/$program" --help >"$scratch/help-$program" 2>&1 ||
    fail "$program --help: $(cat "$scratch/help-$program")"
done
for program in "${programs[@]}"; do
  got=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$root/usr/bin/$program" --version 2>&1)
  [ "$got" = "$program $version" ] || fail "$program --version said '$got'"
done

# Each desktop entry, resolved as the menu resolves it, against the unpacked copy: its program,
# its icons, and the class its real window carries. check_entry ENTRY WINDOW-TITLE
check_entry() {
  local entry=$root/usr/share/applications/$1 title=$2
  desktop-file-validate "$entry" >"$scratch/validate" 2>&1 || fail "$1: $(cat "$scratch/validate")"
  field() { sed -n "s/^$1=//p" "$entry"; }
  local exec_program resolved icon size file svg differing wm_class attempt
  exec_program=$(field Exec | cut -d' ' -f1)
  resolved=$(PATH=$root/usr/bin command -v "$exec_program")
  [ "$resolved" = "$root/usr/bin/$exec_program" ] ||
    fail "$1: Exec '$exec_program' is not a program of the package"
  icon=$(field Icon)
  for size in 16 32 48; do
    file=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    [ "$(identify -format '%wx%h' "$file" 2>/dev/null)" = "${size}x${size}" ] ||
      fail "$1: no ${size}x${size} icon $file"
  done
  # The scalable icon shows what the 32-pixel one shows: few pixels may differ, at the edges.
  svg=$root/usr/share/icons/hicolor/scalable/apps/$icon.svg
  rsvg-convert -w 32 -h 32 "$svg" -o "$scratch/svg32.png" || fail "$1: the scalable icon does not render"
  differing=$(compare -metric AE -fuzz 30% "$scratch/svg32.png" \
    "$root/usr/share/icons/hicolor/32x32/apps/$icon.png" null: 2>&1)
  [[ $differing =~ ^[0-9]+$ ]] && ((differing <= 24)) ||
    fail "$1: the scalable icon differs from the 32-pixel one in $differing pixels"

  # StartupWMClass is the class the real window carries on an X display.
  wm_class=$(field StartupWMClass)
  # xvfb-run -a can lose the race for a display number to another one starting; try again then.
  for attempt in 1 2 3; do
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1" & program=$!
    window=$(timeout 30 xdotool search --sync --name "$2" | head -n 1)
    [ -n "$window" ] && xprop -id "$window" WM_CLASS
    kill "$program"; wait "$program"' _ "$resolved" "$title" >"$scratch/wmclass" 2>&1
    grep -q '^WM_CLASS' "$scratch/wmclass" && break
  done
  grep -q "^WM_CLASS(STRING) = \"[^\"]*\", \"$wm_class\"$" "$scratch/wmclass" ||
    fail "$1: StartupWMClass=$wm_class but the window says: $(cat "$scratch/wmclass")"
}
check_entry vord.desktop "^VORD - Vexlon$"
# Its own icon, not vord's: the two would look alike in a menu.
cmp -s "$root/usr/share/icons/hicolor/32x32/apps/vord.png" \
  "$root/usr/share/icons/hicolor/32x32/apps/vord-trend.png" && fail "vord-trend's icon is vord's"
check_entry vord-trend.desktop "^vord-trend$"

# Manual pages render without complaint and name every option the program's --help names.
for program in "${programs[@]}"; do
  page=$root/usr/share/man/man1/$program.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$scratch/man-$program")
  [ -z "$warnings" ] || fail "man $program: $warnings"
  grep -q "$version" "$scratch/man-$program" || fail "man $program does not give version $version"
  completion=$root/usr/share/bash-completion/completions/$program
  # The option lines of --help: indented, the options before the gap to their description.
  options=$(grep -E '^ +-' "$scratch/help-$program" | sed -E 's/^ +//; s/  .*//' |
            grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort -u)
  [ -n "$options" ] || fail "no options found in $program --help"
  for option in $options; do
    grep -qF -- "$option" "$scratch/man-$program" || fail "man $program lacks $option"
    grep -qE -- "(^|[ '])$option( |'|$)" "$completion" || fail "completion for $program lacks $option"
  done
done

# The completion completes, as bash-completion loads it.
source "$(dirname "$0")/completion_words.sh"
complete_line() {
  completion_words "$root/usr/share/bash-completion/completions/$1" "$2" | paste -sd ' '
}
[ "$(complete_line vord 'vord --v')" = "--version" ] || fail "vord --v does not complete"
[ "$(complete_line vord-module-sim 'vord-module-sim --ali')" = "--alias" ] ||
  fail "vord-module-sim --ali does not complete"
[[ " $(complete_line vord-module-sim 'vord-module-sim --alias CO') " == *" COM3 "* ]] ||
  fail "vord-module-sim --alias does not offer COM3"

((failures == 0)) && echo "package $(basename "$deb"): all checks passed"
exit $((failures > 0))
