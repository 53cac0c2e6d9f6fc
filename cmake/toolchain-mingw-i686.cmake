# Cross build of the 32-bit Windows library, tests and tools with mingw-w64.
#
#   cmake -S . -B build/win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
#     -DZRI_WIN_DEPS=<prefix with the cross-built lzo2 and GoogleTest>
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_zri_triplet i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
