#!/usr/bin/env bash
# Checks the release packages that packaging/release.sh made, as CI does:
#
#   bash packaging/check_release.sh DIR
#
# SHA256SUMS verifies; the tarball unpacks, its program (with the C++ runtime
# linked in) says its version and compresses a sample package; the zip unpacks
# with its guide in CRLF lines, and its compressify.exe under Wine says its
# version and compresses the same package to the same bytes; the .deb is
# lintian clean (errors and warnings), installs with dpkg -i, puts
# `compressify` on the path and its manual where `man -w` finds it, and
# removes cleanly. Runs as root (dpkg -i); Wine runs in WINEPREFIX if set.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath "$1")
version=$(sed -n 's/^project(compressify VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
sample=$PWD/examples/Mods/CAS/Hair_Sunset.package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release check: $*" >&2
  exit 1
}

(cd "$dir" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not verify"
[ "$(wc -l <"$dir/SHA256SUMS")" -eq 3 ] || fail "SHA256SUMS does not list the three packages"

# The Linux tarball.
tar -xzf "$dir/compressify-$version-linux-x86_64.tar.gz" -C "$work"
linux=$work/compressify-$version-linux-x86_64
for f in compressify compressify.1 README.md LICENSE; do
  [ -f "$linux/$f" ] || fail "the tarball has no $f"
done
[ "$("$linux/compressify" --version)" = "compressify $version (linux-x86_64)" ] || fail "the tarball's --version"
if ldd "$linux/compressify" | grep -E 'libstdc\+\+|libgcc_s'; then fail "the tarball's program needs the C++ runtime"; fi
echo "oldest glibc the Linux program needs: $(objdump -T "$linux/compressify" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)"
mkdir "$work/linux-run" "$work/windows-run"
cp "$sample" "$work/linux-run/sample.package"
out=$(cd "$work/linux-run" && "$linux/compressify" sample.package)
[ "$out" = $'sample.package\nDone!' ] || fail "the tarball's program printed: $out"
! cmp -s "$sample" "$work/linux-run/sample.package" || fail "the tarball's program left the sample package as it was"

# The Windows zip.
(cd "$work" && unzip -q "$dir/compressify-$version-windows-x86_64.zip")
windows=$work/compressify-$version-windows-x86_64
for f in compressify.exe README.txt LICENSE.txt; do
  [ -f "$windows/$f" ] || fail "the zip has no $f"
done
[ "$(grep -c $'\r$' "$windows/README.txt")" -eq "$(wc -l <"$windows/README.txt")" ] || fail "README.txt is not in CRLF lines"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
[ "$("$wine" "$windows/compressify.exe" --version | tr -d '\r')" = "compressify $version (windows-x86_64)" ] ||
  fail "the zip's --version"
cp "$sample" "$work/windows-run/sample.package"
out=$(cd "$work/windows-run" && "$wine" "$windows/compressify.exe" sample.package | tr -d '\r')
[ "$out" = $'sample.package\nDone!' ] || fail "the zip's program printed: $out"
cmp "$work/linux-run/sample.package" "$work/windows-run/sample.package" ||
  fail "the Windows program's bytes differ from the Linux program's"

# The Debian package.
deb=$dir/compressify_${version}_amd64.deb
lintian --fail-on error,warning "$deb" || fail "lintian"
! dpkg -s compressify >/dev/null 2>&1 || fail "compressify is installed already; remove it first"
dpkg -i "$deb" >/dev/null || fail "dpkg -i"
[ "$(command -v compressify)" = /usr/bin/compressify ] || fail "the .deb put no compressify on the path"
[ "$(compressify --version)" = "compressify $version (linux-x86_64)" ] || fail "the installed --version"
[ "$(man -w compressify)" = /usr/share/man/man1/compressify.1.gz ] || fail "man -w compressify: $(man -w compressify 2>&1)"
dpkg -r compressify >/dev/null || fail "dpkg -r"
[ ! -e /usr/bin/compressify ] && [ ! -e /usr/share/man/man1/compressify.1.gz ] && [ ! -e /usr/share/doc/compressify ] ||
  fail "files left behind after dpkg -r"
dpkg -s compressify 2>/dev/null | grep -q '^Status: install ok installed' && fail "still installed after dpkg -r"
echo "release packages check out: $(cd "$dir" && ls compressify[-_]* | tr '\n' ' ')"
