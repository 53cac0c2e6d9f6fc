#!/usr/bin/env bash
# The Python package zrinter: the library and the emulator of a normal build
# (build/test, which scripts/test.sh has just built; ZRI_PYTHON_BUILD sets
# another) are placed into a copy of python/ by the CMake install component
# "python"; the copy is installed offline into a venv of the system Python
# (whose Debian packages bring setuptools, wheel, build and pytest), its
# wheel is built and installed into a second venv, and the pytest suite of
# python/tests runs against the installed package.
# ZRI_PYTHON names the interpreter (default /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ZRI_PYTHON_BUILD:-build/test}
PYTHON=${ZRI_PYTHON:-/usr/bin/python3}

cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ZRInterM ZRInterB2C zri-gateway

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/pkg"
# The package's own files, as committed or changed in the work tree (no build output).
git -C "$ROOT" ls-files --cached --others --exclude-standard -- python | while read -r f; do
  mkdir -p "$WORK/pkg/$(dirname "${f#python/}")"
  cp "$ROOT/$f" "$WORK/pkg/${f#python/}"
done
cmake --install "$BUILD" --component python --prefix "$WORK/pkg" >/dev/null

"$PYTHON" -m venv --system-site-packages "$WORK/venv"
"$WORK/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-deps "$WORK/pkg"

# The wheel, in a venv of its own: it carries the library and the emulator.
(cd "$WORK/pkg" && "$WORK/venv/bin/python" -m build --no-isolation --wheel --outdir "$WORK/dist" >/dev/null)
"$PYTHON" -m venv --system-site-packages "$WORK/venv-wheel"
"$WORK/venv-wheel/bin/python" -m pip install --quiet --no-index --no-deps "$WORK"/dist/zrinter-*.whl
(cd "$WORK" && "$WORK/venv-wheel/bin/python" -c '
import os, zrinter, zrinter.testing
here = os.path.dirname(zrinter.__file__)
assert zrinter.library_path() == os.path.join(here, "libZRInterM.so"), zrinter.library_path()
assert zrinter.testing.find_gateway() == os.path.join(here, "zri-gateway")
assert os.path.exists(os.path.join(here, "py.typed"))
print("wheel installed: zrinter", zrinter.__version__, "with the library and the emulator")
')

cd "$WORK"
ZRINTER_TEST_BUILD="$ROOT/$BUILD" ZRINTER_TEST_SOURCE="$ROOT" \
  timeout 900 "$WORK/venv/bin/python" -m pytest -p no:cacheprovider -q --durations=5 "$ROOT/python/tests"
