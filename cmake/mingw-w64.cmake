# Cross-build for 64-bit Windows with MinGW-w64 (posix threads); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# Qt for MinGW (scripts/build-qt-mingw) lives in a folder of its own; with it the window program is built.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_QT_MINGW_PREFIX)
if(ORV_QT_MINGW_PREFIX AND EXISTS "${ORV_QT_MINGW_PREFIX}/lib/cmake/Qt6")
  list(APPEND CMAKE_FIND_ROOT_PATH "${ORV_QT_MINGW_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${ORV_QT_MINGW_PREFIX}")
  # moc, rcc and uic are the build machine's own (Debian's Qt of the same version).
  set(QT_HOST_PATH /usr CACHE PATH "Qt for the build machine")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Qt for the build machine: CMake files")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A program carries the MinGW runtime inside (-static) unless it is a Qt program: cmake/OrvWindowsRuntime.cmake.
find_program(ORV_WINE NAMES wine64 wine PATHS /usr/lib/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE})
