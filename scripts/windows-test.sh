#!/usr/bin/env bash
# Builds the 32-bit Windows DLL, its tests and the tools with mingw-w64 i686
# from the same source, and runs the test suite under Wine.
#
# Usage: scripts/windows-test.sh [build|test]   (default: both)
#
# Exit codes: 0 passed; 1 the Windows build or a test failed; 2 the Windows
# toolchain or Wine could not be installed here, so nothing was checked.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZRI_WIN_BUILD:-$ROOT/build/win}
DEPS=${ZRI_WIN_DEPS:-$ROOT/build/win-deps}
JOBS=${ZRI_WIN_JOBS:-$(nproc)}
WHAT=${1:-all}
TOOLCHAIN=$ROOT/cmake/toolchain-mingw-i686.cmake
TRIPLET=i686-w64-mingw32

unavailable() {
  echo "!!! WINDOWS STAGE NOT RUN: $* !!!" >&2
  exit 2
}

fail() {
  echo "!!! WINDOWS STAGE FAILED: $* !!!" >&2
  exit 1
}

have_tools() {
  command -v ${TRIPLET}-g++-posix >/dev/null && command -v wine >/dev/null &&
    command -v wineserver >/dev/null && [ -d /usr/src/googletest ] && command -v dpkg-source >/dev/null
}

install_tools() {
  have_tools && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing mingw-w64 i686 and Wine (about 300 MB)"
  $sudo dpkg --add-architecture i386 || return 1
  $sudo apt-get update >/dev/null || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    g++-mingw-w64-i686 wine32:i386 wine googletest dpkg-dev >/dev/null || return 1
  have_tools
}

# The LZO source package, fetched through apt from the system's own Debian
# archive (its deb entries read as deb-src), in a private apt state.
fetch_lzo_source() {
  local dir=$DEPS/src
  ls -d "$dir"/lzo2-*/ >/dev/null 2>&1 && return 0
  mkdir -p "$dir/apt/sources.d" "$dir/apt/lists/partial"
  local found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" >"$dir/apt/sources.d/$(basename "$f")"
    found=1
  done
  if [ -e /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$dir/apt/sources.list"
    found=1
  else
    : >"$dir/apt/sources.list"
  fi
  [ $found -eq 1 ] || return 1
  local opts=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o "Dir::Etc::SourceParts=$dir/apt/sources.d"
    -o "Dir::State::Lists=$dir/apt/lists")
  apt-get "${opts[@]}" update >/dev/null || return 1
  (cd "$dir" && apt-get "${opts[@]}" source lzo2 >/dev/null 2>&1) || return 1
  ls -d "$dir"/lzo2-*/ >/dev/null 2>&1
}

# lzo2 and GoogleTest, cross-built into $DEPS (kept between runs).
build_deps() {
  [ -e "$DEPS/.done" ] && return 0
  fetch_lzo_source || unavailable "the lzo2 source package could not be fetched"
  local lzo
  lzo=$(ls -d "$DEPS"/src/lzo2-*/ | head -1)
  cmake -S "$lzo" -B "$DEPS/build/lzo" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS" -DENABLE_STATIC=ON -DENABLE_SHARED=OFF \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >/dev/null || fail "lzo2 configure"
  cmake --build "$DEPS/build/lzo" -j "$JOBS" --target lzo_static_lib >/dev/null || fail "lzo2 build"
  mkdir -p "$DEPS/lib/pkgconfig" "$DEPS/include/lzo"
  cp "$DEPS/build/lzo/liblzo2.a" "$DEPS/lib/" || fail "lzo2 library"
  cp "$lzo"/include/lzo/*.h "$DEPS/include/lzo/"
  cat >"$DEPS/lib/pkgconfig/lzo2.pc" <<PC
prefix=$DEPS
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: lzo2
Description: LZO real-time data compression library (cross-built)
Version: 2.10
Libs: -L\${libdir} -llzo2
Cflags: -I\${includedir}/lzo -I\${includedir}
PC
  cmake -S /usr/src/googletest -B "$DEPS/build/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS" -Dgtest_disable_pthreads=OFF >/dev/null ||
    fail "GoogleTest configure"
  cmake --build "$DEPS/build/gtest" -j "$JOBS" >/dev/null || fail "GoogleTest build"
  cmake --install "$DEPS/build/gtest" >/dev/null || fail "GoogleTest install"
  # GoogleTest on Windows threads itself without pthreads; its package still
  # brings Threads::Threads, as the native one does, for the tests that use it.
  sed -i 's/^if ()$/if (TRUE)/' "$DEPS/lib/cmake/GTest/GTestConfig.cmake"
  touch "$DEPS/.done"
}

build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DZRI_WIN_DEPS="$DEPS" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRI_BUILD_BENCH=OFF >/dev/null || fail "configure"
  cmake --build "$BUILD" -j "$JOBS" || fail "build"
}

start_wine() {
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEPREFIX=${WINEPREFIX:-$BUILD/wineprefix}
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot --init </dev/null >/dev/null 2>&1
  # The tests find ZRInterB2C.dll beside the library target.
  WINEPATH=$(winepath -w "$BUILD/src" 2>/dev/null)
  export WINEPATH
}

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }

run_tests() {
  start_wine
  trap stop_wine EXIT
  (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300)
  local rc=$?
  [ $rc -eq 0 ] || fail "tests under Wine (ctest exit $rc)"
}

install_tools || unavailable "mingw-w64 i686 or Wine could not be installed"
build_deps
case "$WHAT" in
  build) build ;;
  test) run_tests ;;
  *) build && run_tests ;;
esac
echo "== Windows build and tests under Wine passed"
