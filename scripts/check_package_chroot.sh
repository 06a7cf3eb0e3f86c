#!/usr/bin/env bash
# Installs a thumbchain .deb into a clean Debian 12 system (a debootstrap chroot) with apt, so
# that its Depends must pull in everything it needs, and runs the installed programs there.
# Needs root and the network to deb.debian.org; the first run takes minutes.
#   scripts/check_package_chroot.sh PACKAGE.deb [CHROOT]   (default CHROOT: $TMPDIR/thumbchain-chroot)
set -euo pipefail
deb=$(realpath "${1:?usage: $0 PACKAGE.deb [CHROOT]}")
root=${2:-${TMPDIR:-/tmp}/thumbchain-chroot}
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh" debootstrap

if [ ! -f "$root/etc/debian_version" ]; then
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
cp "$deb" "$root/tmp/thumbchain.deb"
chroot "$root" /bin/bash -euo pipefail -c '
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/thumbchain.deb >/dev/null
  cd /tmp
  rm -f check.bmp check.png missing.bmp
  thumbchain-cli --params missing.bmp >/dev/null 2>&1 && exit 1   # a missing file fails
  python3 -c "
import numpy, thumbchain
written = numpy.array([[[255, 0, 0], [0, 255, 0]], [[0, 0, 255], [255, 255, 255]]], numpy.uint8)
thumbchain.save(\"check.bmp\", written)
pixels, params = thumbchain.load(\"check.bmp\")
assert (pixels == written).all() and params[\"Width\"] == 2, pixels
assert thumbchain.__file__.startswith(\"/usr/lib/python3/dist-packages/\")
"
  thumbchain-cli check.bmp check.png
  test -s /usr/share/man/man1/thumbchain-cli.1.gz
  if [ -x /usr/bin/thumbchain ]; then
    test -f /usr/share/applications/thumbchain.desktop
    status=0; QT_QPA_PLATFORM=offscreen timeout 3 thumbchain >/dev/null 2>&1 || status=$?
    [ "$status" = 124 ]   # still running when the time was up
  fi
'
echo "check_package_chroot: $deb installs and runs in $root"
