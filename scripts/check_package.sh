#!/usr/bin/env bash
# Checks a built thumbchain .deb without installing it: its control fields, that every
# file lies where Debian's tools look for it, that the desktop entry and the man page are
# valid, and that the unpacked command line and Python module run.
#   scripts/check_package.sh PACKAGE.deb
set -euo pipefail
deb=${1:?usage: $0 PACKAGE.deb}
fail() { echo "check_package: $deb: $*" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = thumbchain ] || fail "Package is '$(field Package)'"
arch=$(dpkg --print-architecture)
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
version=$(field Version)
[ "$(basename "$deb")" = "thumbchain_${version}_${arch}.deb" ] || fail "file name does not follow thumbchain_<version>_<arch>.deb"
depends=$(field Depends)
depends_on() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"; }
for lib in libc6 libstdc++6 libjpeg62-turbo libpng16-16 liblcms2-2 zlib1g python3 python3-numpy; do
  depends_on "$lib" || fail "Depends lacks $lib: $depends"
done

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/thumbchain-cli ./usr/share/man/man1/thumbchain-cli.1.gz \
            ./usr/lib/python3/dist-packages/thumbchain/__init__.py \
            ./usr/lib/python3/dist-packages/thumbchain/batch.py; do
  grep -qx -- "$path" <<<"$listing" || fail "holds no $path"
done
grep -q '^\./usr/lib/python3/dist-packages/thumbchain/_thumbchain\.cpython-.*\.so$' <<<"$listing" ||
  fail "holds no compiled Python extension"
if grep -qx ./usr/bin/thumbchain <<<"$listing"; then
  for path in ./usr/share/applications/thumbchain.desktop \
              ./usr/share/icons/hicolor/scalable/apps/thumbchain.svg \
              ./usr/share/icons/hicolor/48x48/apps/thumbchain.png; do
    grep -qx -- "$path" <<<"$listing" || fail "holds no $path"
  done
  depends_on libqt6widgets6 || fail "Depends lacks libqt6widgets6"
fi
outside=$(grep -v '^\./usr/' <<<"$listing" | grep -vx './' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
grep -q '^\./usr/local/' <<<"$listing" && fail "files under /usr/local"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
if [ -f "$root/usr/share/applications/thumbchain.desktop" ]; then
  desktop-file-validate "$root/usr/share/applications/thumbchain.desktop" ||
    fail "the desktop entry does not validate"
fi
warnings=$(zcat "$root/usr/share/man/man1/thumbchain-cli.1.gz" | groff -man -ww -t -Tutf8 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the man page: $warnings"
"$root/usr/bin/thumbchain-cli" --help >/dev/null || fail "thumbchain-cli --help fails"
grep -q '"/usr/bin/thumbchain-cli"' "$root/usr/lib/python3/dist-packages/thumbchain/_config.py" ||
  fail "the Python module does not look for /usr/bin/thumbchain-cli"
PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import thumbchain, sys
assert thumbchain.__file__.startswith(sys.argv[1]), thumbchain.__file__
' "$root" || fail "the unpacked Python module does not import"
echo "check_package: $deb: ok"
