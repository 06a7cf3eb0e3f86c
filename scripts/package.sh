#!/usr/bin/env bash
# Builds the Debian package: build-package/thumbchain_<version>_<arch>.deb, a Release build
# without tests or benchmarks, its library dependencies found by dpkg-shlibdeps; then checks
# what the package holds (scripts/check_package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
jobs=${THUMBCHAIN_BUILD_JOBS:-$(nproc)}
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTHUMBCHAIN_TESTS=OFF -DTHUMBCHAIN_BENCH=OFF
cmake --build build-package -j "$jobs"
rm -f build-package/thumbchain_*.deb
(cd build-package && cpack -G DEB)
deb=$(ls build-package/thumbchain_*.deb)
./scripts/check_package.sh "$deb"
echo "$deb"
