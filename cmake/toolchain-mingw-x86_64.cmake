# Cross build of the 64-bit (x86-64) Windows library, tests and tools with
# mingw-w64.
#
#   cmake -S . -B build/win64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
#     -DZRI_WIN_DEPS=<prefix with the cross-built lzo2 and GoogleTest>
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_zri_triplet x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
