#!/usr/bin/env bash
# Checks the client library as an application that embeds it meets it: one
# Release build of what is installed (the library and quennic_app, no test
# program), installed into a temporary prefix that is then moved elsewhere.
# From the moved prefix: the library's exports are the C API's, its version
# is the program's, the header compiles alone as C99 and C++, the C example
# (examples/) builds with pkg-config and cc and with find_package, and in a
# private network namespace it and quennic_app open a guest session on a
# fresh data directory, with no installation of resources, and echo bytes
# over a stream to the LAN test device. Then the Debian packages: their
# names, the runtime's dependencies as dpkg-shlibdeps found them, and both
# unpacked into a scratch root, from which quennic_app runs and the example
# builds.
#
# Usage: scripts/check-install.sh [--build-only] [--test-device PATH]
#   --build-only        configure and build, check nothing (CI builds beside
#                       the tests this way and checks afterwards)
#   --test-device PATH  the test device to run (tools/test_device) from
#                       another build; without it, the checks build their own
# ZARVO_INSTALL_BUILD_DIR names the build directory (build/install-check).
# Everything else it writes is in a temporary directory, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZARVO_INSTALL_BUILD_DIR:-build/install-check}
build_only=
test_device=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=1; shift ;;
    --test-device) test_device=${2:?--test-device needs a path}; shift 2 ;;
    *) echo "Usage: $0 [--build-only] [--test-device PATH]" >&2; exit 2 ;;
  esac
done

linker=()
if command -v ld.lld >/dev/null; then
  linker=(-DZARVO_LINKER=lld)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_SHARED_LIBRARY=OFF \
    -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_BENCHMARKS=OFF "${linker[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target zarvo_installable
[ -z "$build_only" ] || exit 0
if [ -z "$test_device" ]; then
  cmake --build "$build" -j "$(nproc)" --target test_device
  test_device=$build/bin/test_device
fi
test_device=$(cd "$(dirname "$test_device")" && pwd)/$(basename "$test_device")

work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-install-check.XXXXXX")
# started, stop_started; on exit $work is removed.
source scripts/started-processes.sh
failures=0
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "[ok]     $what"
  else
    failures=$((failures + 1))
    echo "[FAILED] $what"
    tail -n 30 "$work/out" | sed 's/^/         | /'
  fi
}

# Installed, then moved: nothing may depend on where it was installed.
cmake --install "$build" --prefix "$work/installed" >/dev/null
prefix=$work/moved
mv "$work/installed" "$prefix"
echo "Installed into a prefix, then moved to $prefix:"
(cd "$prefix" && find . \( -type l -printf '  %P -> %l\n' \) -o \( -type f -printf '  %P\n' \) \
  -o \( -type d -empty -printf '  %P/\n' \) | sort)

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
version=$(pkg-config --modversion zarvo-client)
major=${version%%.*}
library=$prefix/lib/libzarvo_client.so.$version

no_tree_paths() { ! grep -rlIF -e "$PWD/" "$prefix"; }
check "no installed text file names the source or build tree" no_tree_paths
# The names that the version script makes global, one a line.
sed -n '/global:/,/local:/s/^ *\([A-Za-z0-9_]*\);$/\1/p' src/app/client/api/zarvo_client.map >"$work/exports.txt"
check "the library's dynamic symbols are the $(wc -l <"$work/exports.txt") names of the C API's map" \
  cmake -DLIBRARY="$library" -DEXPECTED="$work/exports.txt" -P tests/app/client/api/zarvo_client_exports_check.cmake
soname_is_major() {
  readelf -d "$library" | grep -F "(SONAME)" | grep -qF "[libzarvo_client.so.$major]" &&
    [ "$(readlink "$prefix/lib/libzarvo_client.so.$major")" = "libzarvo_client.so.$version" ] &&
    [ "$(readlink "$prefix/lib/libzarvo_client.so")" = "libzarvo_client.so.$major" ]
}
check "SONAME libzarvo_client.so.$major, and its links" soname_is_major
# prints_version PROGRAM: quennic_app's version line names $version (its
# exit status is 1, as for --help).
prints_version() {
  local text
  text=$("$1" --version) || true
  echo "$text"
  grep -qE "^quennic_app $version([+-]|$)" <<<"$text"
}
check "quennic_app --version prints the package's version $version" prints_version "$prefix/bin/quennic_app"

# pkg-config's flags are words to split.
# shellcheck disable=SC2046
header_alone() {
  local source=$work/header.c
  echo '#include <zarvo/zarvo_client_api.h>' >"$source"
  cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags zarvo-client) "$source" &&
    c++ -std=c++11 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -x c++ $(pkg-config --cflags zarvo-client) "$source"
}
check "the header compiles alone as C99 and as C++" header_alone
# only_own_flags PREFIX: pkg-config's compile flags are the header's
# directory below PREFIX, and nothing of the library's own dependencies.
only_own_flags() {
  local flags
  read -r -a flags <<<"$(pkg-config --cflags zarvo-client)"
  echo "pkg-config --cflags zarvo-client: ${flags[*]}"
  [ ${#flags[@]} -eq 1 ] && [ "$(realpath -m "${flags[0]#-I}")" = "$(realpath -m "$1/include")" ]
}
check "pkg-config gives a C program the header's directory alone" only_own_flags "$prefix"

# example_with_pkg_config OUTPUT: the example built with cc, its flags from
# pkg-config (PKG_CONFIG_PATH says which installation).
# shellcheck disable=SC2046
example_with_pkg_config() {
  cc -std=c99 -pedantic-errors -Wall -Wextra -Werror examples/zarvo_example.c -o "$1" \
    $(pkg-config --cflags --libs zarvo-client) -Wl,-rpath,"$(pkg-config --variable=libdir zarvo-client)"
}
check "the example builds with pkg-config and cc" example_with_pkg_config "$work/example-pkg-config"
example_with_cmake() {
  cmake -S examples -B "$work/example-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-Werror &&
    cmake --build "$work/example-cmake"
}
check "the example builds with find_package(ZarvoClient)" example_with_cmake

# The example and quennic_app discover the device: only in a private network
# namespace, with the rights over it that root has or a user namespace gives.
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --net)
if refusal=$("${namespace[@]}" -- sh -c 'ip link set lo up' 2>&1); then
  lan_run() {
    "${namespace[@]}" -- bash scripts/check-install-lan.sh "$prefix" "$test_device" \
      "$work/example-pkg-config" "$work/example-cmake/zarvo_example"
  }
  check "in a namespace, the example and quennic_app echo over a stream to the test device" lan_run
else
  echo "[skipped] the example's run against the test device: no private network namespace (${refusal:-refused})"
fi

packages=$work/packages
make_packages() { (cd "$build" && cpack -G DEB -B "$packages"); }
check "cpack makes the Debian packages" make_packages
runtime=$packages/zarvo-client_${version}_$(dpkg --print-architecture).deb
development=$packages/zarvo-client-dev_${version}_$(dpkg --print-architecture).deb
echo "Packages:"
(cd "$packages" && stat -c '  %n: %s bytes' ./*.deb)
# Every library the library and quennic_app need of OpenSSL and Boost, by
# the Debian package that holds it.
needed_packages() {
  local program
  for program in "$library" "$prefix/bin/quennic_app"; do
    readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
  done | grep -E '^lib(ssl|crypto|boost_)' | sort -u | while read -r needed; do
    dpkg -S "*/$needed" | sed 's/[:,].*//' | head -n 1
  done
}
depends_named() {
  local depends needed wanted
  depends=$(dpkg-deb -f "$runtime" Depends)
  needed=$(needed_packages)
  echo "Depends: $depends"
  grep -q '^libboost-' <<<"$needed" || { echo "no Boost library among the needed ones: $needed"; return 1; }
  for wanted in libssl3 $needed; do
    grep -qE "(^|, )$wanted( |,|$)" <<<"$depends" || { echo "no $wanted"; return 1; }
  done
}
check "the runtime package depends on libssl3 and the Boost libraries" depends_named
root=$work/root
unpack() { dpkg-deb -x "$runtime" "$root" && dpkg-deb -x "$development" "$root"; }
check "both packages unpack into a scratch root" unpack
check "quennic_app --version from the unpacked packages" prints_version "$root/usr/bin/quennic_app"
unpacked_example() {
  PKG_CONFIG_PATH=$root/usr/lib/pkgconfig only_own_flags "$root/usr" &&
    PKG_CONFIG_PATH=$root/usr/lib/pkgconfig example_with_pkg_config "$work/example-unpacked"
}
check "the example builds against the unpacked packages" unpacked_example

if [ $failures -gt 0 ]; then
  echo "$failures checks of the installation failed."
  exit 1
fi
echo "The installation passed every check."
