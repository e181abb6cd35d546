#!/usr/bin/env bash
# Makes every release package into one folder, with their SHA256SUMS:
#
#   bash packaging/release.sh [OUT]        (OUT: build-release/packages)
#
#   compressify-VERSION-windows-x86_64.zip   the mingw-w64 cross-build
#   compressify-VERSION-linux-x86_64.tar.gz  the C++ runtime linked in
#   compressify_VERSION_amd64.deb
#   SHA256SUMS
#
# CPack makes each package from a build folder (cmake/packaging.cmake); this
# script configures the two builds it needs, runs CPack in each and collects
# what they made. The build folders are build-release/linux and
# build-release/windows unless COMPRESSIFY_LINUX_BUILD and
# COMPRESSIFY_WINDOWS_BUILD name folders already configured (CI passes its
# own); a Linux build folder is switched to the statically linked runtime.
# Needs g++, cmake, ninja-build, g++-mingw-w64-x86-64-posix and dpkg-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-release/packages}")
linux=${COMPRESSIFY_LINUX_BUILD:-build-release/linux}
windows=${COMPRESSIFY_WINDOWS_BUILD:-build-release/windows}

if [ -e "$linux/CMakeCache.txt" ]; then
  cmake -DCOMPRESSIFY_STATIC_RUNTIME=ON "$linux" >/dev/null
else
  cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOMPRESSIFY_TESTS=OFF -DCOMPRESSIFY_BENCH=OFF \
    -DCOMPRESSIFY_STATIC_RUNTIME=ON >/dev/null
fi
if [ ! -e "$windows/CMakeCache.txt" ]; then
  cmake -S . -B "$windows" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DCOMPRESSIFY_TESTS=OFF -DCOMPRESSIFY_BENCH=OFF >/dev/null
fi

rm -rf "$out"
mkdir -p "$out"
for build in "$linux" "$windows"; do
  cmake --build "$build" --target compressify
  rm -rf "$build/packages"
  (cd "$build" && cpack -B "$PWD/packages" >/dev/null)
  cp "$build"/packages/compressify[-_]* "$out"/
done
(cd "$out" && sha256sum compressify[-_]* >SHA256SUMS)
ls -l "$out"
