#!/usr/bin/env bash
# Every #include under src/ against the table of docs/architecture.md: a folder includes its own
# headers, those of the folders its row allows and "Version.h"; Qt only where the row says Qt.
# Usage: includes_test.sh SOURCE_ROOT
set -uo pipefail
root=${1:?the source root}
table=$root/docs/architecture.md
declare -A allowed
while IFS= read -r row; do
  folder=$(sed -E 's/^\| `src\/([a-z]+)`.*/\1/' <<<"$row")
  cell=$(awk -F'|' '{print $4}' <<<"$row")
  allowed[$folder]=" $folder $(grep -oE '`[A-Za-z]+`' <<<"$cell" | tr -d '`' | tr '\n' ' ')"
done < <(grep -E '^\| `src/[a-z]+` \|' "$table")
((${#allowed[@]})) || { echo "no folder rows in $table"; exit 1; }

faults=0
for directory in "$root"/src/*/; do
  folder=$(basename "$directory")
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "src/$folder has no row in docs/architecture.md"
    faults=$((faults + 1))
    continue
  fi
  while IFS=: read -r file line text; do
    if [[ $text =~ ^#include\ \"([A-Za-z0-9_]+)/ ]]; then
      target=${BASH_REMATCH[1]}
      if [[ ${allowed[$folder]} != *" $target "* ]]; then
        echo "${file#"$root"/}:$line: $folder may not include $target: $text"
        faults=$((faults + 1))
      fi
    elif [[ $text =~ ^#include\ \"([^/\"]+)\" ]]; then
      # A header without a folder is the generated version, or one's own beside the file.
      name=${BASH_REMATCH[1]}
      if [ "$name" != Version.h ] && [ ! -e "$(dirname "$file")/$name" ]; then
        echo "${file#"$root"/}:$line: an include that names no folder: $text"
        faults=$((faults + 1))
      fi
    elif [[ $text =~ ^#include\ \<Q[A-Za-z]+ ]] || [[ $text =~ ^#include\ \<Qt[A-Za-z]*/ ]]; then
      if [[ ${allowed[$folder]} != *" Qt "* ]]; then
        echo "${file#"$root"/}:$line: $folder may not use Qt: $text"
        faults=$((faults + 1))
      fi
    fi
  done < <(grep -rnE '^#include' "$directory" --include='*.h' --include='*.cpp' --include='*.in')
done
if ((faults)); then
  echo "$faults includes break the table of docs/architecture.md"
  exit 1
fi
echo "every include under src/ keeps the table of docs/architecture.md"
