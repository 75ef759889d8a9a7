# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread flavour, whose
# std::thread and std::mutex come from winpthread). Used by the `windows` preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVAN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORVAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVAN_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs (msgfmt, the code generators) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program links the C and C++ runtimes and winpthread statically, so a .exe needs only the
# DLLs of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run through Wine (ctest, gtest_discover_tests).
find_program(QUORVAN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUORVAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVAN_WINE})
endif()
