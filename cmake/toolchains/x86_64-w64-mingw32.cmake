# Cross build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix).
#
# The posix thread model: the win32 one has no std::mutex, std::thread or
# std::recursive_mutex. The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked
# statically into every DLL and program, so nothing but the system's own DLLs is needed
# beside them. Tests and programs run under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KAVREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KAVREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the target's packages only (mingw has none of FFmpeg, SDL2, GStreamer here).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KAVREL_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Header-only packages of the host (CLI11, nlohmann-json) and GoogleTest built from the host's
# sources, through package files of our own: the host's own package files would put
# /usr/include, with the host's C library headers, on the compile line.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/../win32 CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/../win32 CACHE PATH "")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/../win32 CACHE PATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs are Windows programs: CTest starts them through Wine, and the tests are listed
# when CTest runs rather than at build time (one Wine start per program instead of per build).

find_program(KAVREL_WINE NAMES wine)
if(KAVREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVREL_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
