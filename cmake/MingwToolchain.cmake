# The part of the mingw-w64 cross toolchains that both processors share,
# included by cmake/toolchain-mingw-i686.cmake (32-bit) and
# cmake/toolchain-mingw-x86_64.cmake (64-bit) after they set
# CMAKE_SYSTEM_PROCESSOR and _zri_triplet. The -posix compilers give
# std::thread and std::mutex (winpthreads).
#
# scripts/windows-test.sh builds the prefix of cross-built dependencies
# (ZRI_WIN_DEPS) and runs the tests under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${_zri_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zri_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_zri_triplet}-windres)
set(CMAKE_AR ${_zri_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zri_triplet}-ranlib CACHE FILEPATH "")
set(ZRI_DLLTOOL ${_zri_triplet}-dlltool)
set(ZRI_OBJDUMP ${_zri_triplet}-objdump)

# The prefix of the cross-built dependencies; try_compile projects get it too.
if(NOT ZRI_WIN_DEPS AND DEFINED ENV{ZRI_WIN_DEPS})
  set(ZRI_WIN_DEPS $ENV{ZRI_WIN_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZRI_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_zri_triplet} ${ZRI_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the cross-built .pc files, never the host's.
if(ZRI_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${ZRI_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Everything links statically, so that the DLL and the .exe files need no
# DLL but the system's (not even libwinpthread-1.dll or libstdc++-6.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Windows 7 API level: inet_pton, GetModuleHandleEx and friends.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

# Tests and tools run under Wine when ctest or a custom command starts them.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(_zri_wine wine)
  if(_zri_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_zri_wine})
  endif()
endif()
