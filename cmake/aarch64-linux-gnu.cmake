# Cross-compiling for 64-bit Arm Linux with Debian's cross GCC
# (g++-aarch64-linux-gnu), for the manylinux aarch64 wheel and the engine
# tests that run under qemu. The glibc it links against is the sysroot given
# as ZEDOZUZEV_GLIBC_SYSROOT (Debian 11's arm64 packages, unpacked by
# tools/bootstrap-python --arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# What the build runs that was built for the target (the tests ctest lists
# and runs): under qemu, with the sysroot as its root for the loader and the
# C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${ZEDOZUZEV_GLIBC_SYSROOT}")
# The aarch64 interpreter that FindPython asks for its configuration starts
# under qemu by itself (tools/bootstrap-python --arm64): it is run as it is.
set(Python_CROSSCOMPILING_EMULATOR env)
# Programs are this machine's; libraries and headers are searched for in the
# target's places first.
set(CMAKE_FIND_ROOT_PATH "${ZEDOZUZEV_GLIBC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Debian's cross GCC searches its own copy of a newer glibc's headers
# (/usr/aarch64-linux-gnu/include) before the sysroot's, so a module built
# with it would see declarations the older glibc lacks. Its search list is
# given here in full, with that one directory left out: GCC's C++ and
# compiler headers, then the sysroot's.
if(ZEDOZUZEV_GLIBC_SYSROOT)
  execute_process(COMMAND aarch64-linux-gnu-g++ --sysroot=${ZEDOZUZEV_GLIBC_SYSROOT} -xc++ -E -v -
                  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE SEARCH_REPORT RESULT_VARIABLE SEARCH_RESULT)
  if(NOT SEARCH_RESULT EQUAL 0)
    message(FATAL_ERROR "aarch64-linux-gnu-g++ did not run: install Debian's g++-aarch64-linux-gnu")
  endif()
  string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)\nEnd of search list.*" "\\1"
         SEARCH_LIST "${SEARCH_REPORT}")
  string(REPLACE "\n" ";" SEARCH_LIST "${SEARCH_LIST}")
  set(INCLUDE_FLAGS "-nostdinc")
  foreach(dir IN LISTS SEARCH_LIST)
    string(STRIP "${dir}" dir)
    get_filename_component(dir "${dir}" REALPATH)
    if(NOT dir STREQUAL "/usr/aarch64-linux-gnu/include")
      string(APPEND INCLUDE_FLAGS " -isystem ${dir}")
    endif()
  endforeach()
  set(CMAKE_CXX_FLAGS_INIT "${INCLUDE_FLAGS}")
endif()
