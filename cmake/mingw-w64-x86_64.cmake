# Cross build for 64-bit Windows with mingw-w64 on Linux (Debian:
# g++-mingw-w64-x86-64-posix). The posix-threads variant of the compiler is
# the one whose C++ library has std::mutex and std::thread, which
# GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Libraries and headers come from the cross tree only; programs the build
# runs (mandoc) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests (and GoogleTest's discovery of them) run the .exe files under
# wine, in a wine prefix of the build's own. WINEDEBUG=-all keeps wine's
# diagnostics out of the programs' output; a UTF-8 locale lets wine hand
# non-ASCII arguments through to the program unchanged.
find_program(MAILTOOLS_WINE NAMES wine wine64 wine-stable PATHS /usr/lib/wine)
if(MAILTOOLS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all LANG=C.UTF-8 ${MAILTOOLS_WINE})
endif()
