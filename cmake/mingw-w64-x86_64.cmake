# Cross-build for 64-bit Windows with Debian's mingw-w64.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The -posix compilers: the default win32 thread model has no std::thread.
# Test programs run under wine; set WINEPREFIX and WINEDEBUG=-all around
# ctest to keep it out of the user's own prefix and quiet.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tamber_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tamber_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tamber_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tamber_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${tamber_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A MinGW Qt lives outside the root path: CMAKE_PREFIX_PATH names it.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
