#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need.
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev libpng-dev zlib1g-dev liblcms2-dev libtiff-dev libwebp-dev
  qt6-base-dev libcli11-dev nlohmann-json3-dev
  # the readers built on format libraries (libheif decodes HEIC through libde265 and AVIF
  # through libaom/dav1d, all built in on Debian 12)
  libtiff-dev libwebp-dev libheif-dev libopenjp2-7-dev libraw-dev
  # single HEVC and AV1 pictures are decoded with libde265 and dav1d straight into the
  # buffer (their headers)
  libde265-dev libdav1d-dev
  # reference decoders and tools used by the conformance tests
  libjpeg-turbo-progs python3-pil libimage-exiftool-perl
  libtiff-tools webp libheif-examples libopenjp2-tools libraw-bin
  # a real CMYK output profile for the colour engine
  libgs-common
  # screenshots of the window
  xvfb xauth xdotool x11-apps imagemagick
  # the Python module and its batches
  pybind11-dev python3-pybind11 python3-dev python3-numpy python3-dask python3-distributed
  # the formatting check of .ci/run
  clang-format
  # installation: icons rendered from the SVG, the desktop entry and man page checked, the .deb
  librsvg2-bin desktop-file-utils groff-base dpkg-dev
)
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
