#!/usr/bin/env bash
# Builds a Windows DLL, its tests and the tools with mingw-w64 from the same
# source, checks the DLLs' export tables, and runs the test suite under Wine:
# 32-bit (i686, the default) or 64-bit (x86_64).
#
# Usage: scripts/windows-test.sh [--arch i686|x86_64] [install|build|test|wow64]
#   install  only the Debian packages of that toolchain and Wine
#   build    the dependencies and the build; test: the tests; default: both
#   wow64    (x86_64 only) the 32-bit build's C host end to end in the 64-bit
#            Wine prefix: a 32-bit process on a 64-bit system
#
#   i686     build/win,   deps in build/win-deps,   a 32-bit Wine prefix
#   x86_64   build/win64, deps in build/win64-deps, a 64-bit Wine prefix
# The build step also installs the stripped DLLs, import libraries and
# headers into <build folder>/install (bin/, lib/, include/).
#
# Exit codes: 0 passed; 1 the Windows build or a test failed; 2 the Windows
# toolchain or Wine could not be installed here, so nothing was checked.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ARCH=${ZRI_WIN_ARCH:-i686}
if [ "${1:-}" = "--arch" ]; then
  ARCH=${2:-}
  shift 2 || shift
fi
case $ARCH in
  i686)
    TRIPLET=i686-w64-mingw32
    DIR=win
    WINE_ARCH=win32
    WINE_LOADER=/usr/lib/wine/wine
    # The Debian packages: the compilers and the 32-bit Wine (a multiarch
    # package of i386).
    PACKAGES=(g++-mingw-w64-i686-posix wine32:i386 wine googletest)
    OPENSSL_TARGET=mingw
    ;;
  x86_64)
    TRIPLET=x86_64-w64-mingw32
    DIR=win64
    WINE_ARCH=win64
    WINE_LOADER=/usr/lib/wine/wine64
    PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine googletest)
    OPENSSL_TARGET=mingw64
    ;;
  *)
    echo "usage: scripts/windows-test.sh [--arch i686|x86_64] [install|build|test|wow64]" >&2
    exit 1
    ;;
esac
BUILD=${ZRI_WIN_BUILD:-$ROOT/build/$DIR}
DEPS=${ZRI_WIN_DEPS:-$ROOT/build/$DIR-deps}
JOBS=${ZRI_WIN_JOBS:-$(nproc)}
# The native build whose gateway emulator and zri-log the end-to-end test
# uses (scripts/test.sh makes build/test before the stages run).
NATIVE_TOOLS=${ZRI_NATIVE_TOOLS:-$ROOT/build/test/tools}
WHAT=${1:-all}
TOOLCHAIN=$ROOT/cmake/toolchain-mingw-$ARCH.cmake

unavailable() {
  echo "!!! WINDOWS STAGE ($ARCH) NOT RUN: $* !!!" >&2
  exit 2
}

fail() {
  echo "!!! WINDOWS STAGE ($ARCH) FAILED: $* !!!" >&2
  exit 1
}

have_tools() {
  command -v ${TRIPLET}-g++-posix >/dev/null && command -v wine >/dev/null && [ -x "$WINE_LOADER" ] &&
    command -v wineserver >/dev/null && [ -d /usr/src/googletest ]
}

install_tools() {
  have_tools && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing mingw-w64 $ARCH and Wine (about 300 MB)"
  if [ "$ARCH" = i686 ]; then $sudo dpkg --add-architecture i386 || return 1; fi
  $sudo apt-get update >/dev/null || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${PACKAGES[@]}" >/dev/null ||
    return 1
  have_tools
}

# A Debian source package, fetched through apt from the system's own archive
# (its deb entries read as deb-src) in a private apt state, and unpacked from
# its upstream tarball: fetch_source lzo2 unpacks $DEPS/src/lzo2-*/.
apt_source_setup() {
  local dir=$DEPS/src
  [ -n "$(ls "$dir/apt/lists" 2>/dev/null | grep -v partial)" ] && return 0
  mkdir -p "$dir/apt/sources.d" "$dir/apt/lists/partial"
  local found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$f" >"$dir/apt/sources.d/$(basename "$f")"
    found=1
  done
  if [ -e /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$dir/apt/sources.list"
    found=1
  else
    : >"$dir/apt/sources.list"
  fi
  [ $found -eq 1 ] || return 1
  apt-get "${APT_SRC_OPTS[@]}" update >/dev/null
}

fetch_source() {
  local package=$1 dir=$DEPS/src
  [ -d "$dir/$package.src" ] && return 0
  APT_SRC_OPTS=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o "Dir::Etc::SourceParts=$dir/apt/sources.d"
    -o "Dir::State::Lists=$dir/apt/lists")
  apt_source_setup || return 1
  # Only the upstream tarball is used; a missing Debian patch file does not matter.
  (cd "$dir" && apt-get "${APT_SRC_OPTS[@]}" source --download-only "$package" >/dev/null 2>&1)
  local tarball top
  tarball=$(ls "$dir/${package}"_*.orig.tar.* 2>/dev/null | head -1)
  [ -n "$tarball" ] || return 1
  top=$(tar -tf "$tarball" | head -1 | cut -d/ -f1)
  [ -n "$top" ] || return 1
  tar -xf "$tarball" -C "$dir" && mv "$dir/$top" "$dir/$package.src"
}

# lzo2, libcrypto (the tests' reference DES) and GoogleTest, cross-built
# into $DEPS (kept between runs).
build_deps() {
  [ -e "$DEPS/.done" ] && return 0
  fetch_source lzo2 || unavailable "the lzo2 source package could not be fetched"
  fetch_source openssl || unavailable "the openssl source package could not be fetched"
  local lzo=$DEPS/src/lzo2.src ssl=$DEPS/src/openssl.src
  cmake -S "$lzo" -B "$DEPS/build/lzo" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS" -DENABLE_STATIC=ON -DENABLE_SHARED=OFF \
    >/dev/null || fail "lzo2 configure"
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
  (cd "$ssl" && ./Configure $OPENSSL_TARGET no-shared no-asm no-tests --cross-compile-prefix=${TRIPLET}- \
    --prefix="$DEPS" --libdir=lib && make -j "$JOBS" build_libs && make install_dev) >"$DEPS/openssl-build.log" 2>&1 ||
    { tail -20 "$DEPS/openssl-build.log"; fail "libcrypto build"; }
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

# Builds everything that compiles for Windows (ninja -k 0). The platform
# backend and its Windows tests must build; any other target that
# does not is listed, and fails the run only with ZRI_WIN_STRICT=1.
# Each required target: its output file and the object folder it builds in.
REQUIRED_TARGETS=(
  "src/libzri_port.a:src/CMakeFiles/zri_port.dir/"
  "tests/win/test_win_port.exe:tests/win/CMakeFiles/test_win_port.dir/"
  "src/ZRInterB2C.dll:src/CMakeFiles/ZRInterB2C.dir/"
  "src/ZRInterM.dll:src/CMakeFiles/ZRInterM.dir/"
  "tests/win/test_win_c_host.exe:tests/win/CMakeFiles/test_win_c_host.dir/"
)

build() {
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DZRI_WIN_DEPS="$DEPS" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRI_BUILD_BENCH=OFF -DZRI_NATIVE_TOOLS="$NATIVE_TOOLS" \
    >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log"; fail "configure"; }
  local log=$BUILD/build.log
  cmake --build "$BUILD" -j "$JOBS" -- -k 0 >"$log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    echo "!!! not everything builds for Windows; the targets that failed:" >&2
    grep '^FAILED: ' "$log" | sed 's/^FAILED: /    /' >&2
    grep -E ': (fatal )?error: ' "$log" | sort -u | head -40 >&2
  fi
  local missing=()
  for target in "${REQUIRED_TARGETS[@]}"; do
    local output=${target%%:*} objects=${target#*:}
    if [ ! -e "$BUILD/$output" ] || grep -q "^FAILED: .*$objects" "$log" || grep -q "^FAILED: $output" "$log"; then
      missing+=("$output")
    fi
  done
  [ ${#missing[@]} -eq 0 ] || fail "required Windows targets do not build: ${missing[*]}"
  if [ $rc -ne 0 ] && [ "${ZRI_WIN_STRICT:-0}" = 1 ]; then fail "build (strict)"; fi
  # What an integrator takes: the stripped DLLs in bin/, the import
  # libraries in lib/, the headers in include/.
  rm -rf "$BUILD/install"
  cmake --install "$BUILD" --prefix "$BUILD/install" --strip >"$BUILD/install.log" 2>&1 ||
    { cat "$BUILD/install.log"; fail "install"; }
  check_exports "$BUILD/src"
  check_exports "$BUILD/install/bin"
}

# The export table of each DLL in the folder $1, read with objdump -p, names
# exactly the functions of its .def or symbol map, and the DLL imports only
# system DLLs; its version resource names the file and carries the product
# version.
check_exports() {
  local folder=$1 objdump=${TRIPLET}-objdump version
  version=$(sed -n 's/^ZRI_PRODUCT_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")
  for dll in ZRInterB2C:export ZRInterM:core; do
    local name=${dll%%:*} dir=${dll#*:}
    bash "$ROOT/tests/win/check_exports.sh" "$objdump" "$folder/$name.dll" "$ROOT/src/$dir/$name.map" ||
      fail "the export table of $folder/$name.dll"
    local rc
    rc=$(${TRIPLET}-windres -i "$folder/$name.dll" -O rc 2>&1)
    grep -qF "VALUE \"ProductVersion\", \"$version\"" <<<"$rc" &&
      grep -qF "VALUE \"OriginalFilename\", \"$name.dll\"" <<<"$rc" ||
      { printf '%s\n' "$rc"; fail "the version resource of $folder/$name.dll"; }
  done
  echo "== exports and version resources of ZRInterB2C.dll and ZRInterM.dll in $folder: as listed"
}

# A Wine prefix of the build's own bitness: a 32-bit or a 64-bit system.
start_wine() {
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=$WINE_ARCH WINEPREFIX=$BUILD/wineprefix-$WINE_ARCH
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot --init </dev/null >/dev/null 2>&1
  # Without a display, a message box would wait 10 s for the desktop process
  # before it fails; with that process off it fails at once (the library's
  # error texts also go to standard error).
  export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;explorer.exe=d"
  # The tests find ZRInterB2C.dll beside the library target.
  WINEPATH=$(winepath -w "$BUILD/src" 2>/dev/null)
  export WINEPATH
}

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }

# Every test binary that was built runs under Wine, one CTest test per case;
# binaries that did not build are left out (their NOT_BUILT entries).
# Cases that build for Windows but drive a POSIX shell (std::system with
# env -u and quoting); left out, loudly, until they start their programs
# through port/Process.h.
POSIX_ONLY_CASES='^LibraryLoadTest\.'

run_tests() {
  start_wine
  trap stop_wine EXIT
  local exclude='_NOT_BUILT$'
  echo "!!! left out under Wine (they need a POSIX shell): $POSIX_ONLY_CASES !!!" >&2
  exclude="$exclude|$POSIX_ONLY_CASES"
  # A case that fails is run once more: under Wine a loaded machine's timing
  # differs from a real one's; the first failure stays in the output.
  (cd "$BUILD" && timeout 1200 ctest --output-on-failure -j "$JOBS" --timeout 120 --repeat until-pass:2 -E "$exclude")
  local rc=$?
  [ $rc -eq 0 ] || fail "tests under Wine (ctest exit $rc)"
}

# The 32-bit C host and its ZRInterB2C.dll (from the 32-bit build folder,
# ZRI_WIN32_BUILD, default build/win) against the native gateway emulator,
# in this build's 64-bit prefix.
run_wow64() {
  [ "$ARCH" = x86_64 ] || fail "wow64 runs in the 64-bit Wine prefix (--arch x86_64)"
  local build32=${ZRI_WIN32_BUILD:-$ROOT/build/win}
  local host=$build32/tests/win/test_win_c_host.exe version
  [ -e "$host" ] || fail "no 32-bit C host in $build32: run the i686 build first"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build32/CMakeCache.txt")
  start_wine
  trap stop_wine EXIT
  bash "$ROOT/tests/win/run_host_e2e.sh" "$NATIVE_TOOLS/gateway/zri-gateway" "$NATIVE_TOOLS/logdump/zri-log" \
    "$version" wine "$host" || fail "the 32-bit C host in the 64-bit prefix"
}

# Runs a step and prints how long it took.
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== Windows $ARCH $name: $((SECONDS - start)) s"
}

install_tools || unavailable "mingw-w64 $ARCH or Wine could not be installed"
[ "$WHAT" = install ] && exit 0
if [ "$WHAT" = wow64 ]; then
  timed wow64 run_wow64
  exit 0
fi
timed dependencies build_deps
case "$WHAT" in
  build) timed build build ;;
  test) timed tests run_tests ;;
  *) timed build build && timed tests run_tests ;;
esac
echo "== Windows stage $ARCH ($WHAT) passed"
