#!/usr/bin/env bash
# Installs the Debian packages the build needs (and any named as arguments), when they are
# missing, and configures build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config qt6-base-dev libgl-dev libgtest-dev googletest libmodbus-dev mbpoll
          libcli11-dev libtomlplusplus-dev nettle-dev nlohmann-json3-dev
          fonts-dejavu-core fonts-dejavu-extra
          # building and checking the Debian package, its desktop entry, icons and manuals
          dpkg-dev fakeroot file lintian desktop-file-utils man-db bash-completion
          imagemagick librsvg2-bin xvfb xauth x11-utils xdotool
          # the commissioning record's page as a browser shows and prints it
          chromium poppler-utils
          # reading back the captures vordctl listen writes
          tshark
          # the benchmark programs
          libbenchmark-dev
          # the fuzz targets: clang with its runtimes, and the symbolizer their reports use
          clang-14 libclang-rt-14-dev llvm-14 "$@")
# The run command needs only what builds the programs; the tools of the checks wait for the tests.
if [ "${VORD_SETUP:-}" = programs ]; then
  packages=(cmake g++ make pkg-config qt6-base-dev libgl-dev libgtest-dev googletest libmodbus-dev
            libcli11-dev libtomlplusplus-dev nettle-dev nlohmann-json3-dev fonts-dejavu-core
            fonts-dejavu-extra)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
