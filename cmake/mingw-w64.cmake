# Cross-building compressify.exe for 64-bit Windows from Linux with mingw-w64
# (Debian: g++-mingw-w64-x86-64-posix, the variant with std::thread), and
# running its tests under Wine:
#
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64.cmake && cmake --build build-win
#   ctest --test-dir build-win        # needs wine; GoogleTest from COMPRESSIFY_GTEST_SOURCE
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(COMPRESSIFY_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${COMPRESSIFY_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${COMPRESSIFY_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${COMPRESSIFY_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${COMPRESSIFY_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under Wine, headless and quiet, in a Wine prefix of the build's
# own (created on first use; `wineboot -i` with that prefix creates it ahead).
find_program(COMPRESSIFY_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(COMPRESSIFY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine
                                    WINEDLLOVERRIDES=mscoree,mshtml= ${COMPRESSIFY_WINE})
endif()
