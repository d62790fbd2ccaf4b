# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model) compilers.
#
# The libraries come from the cache that scripts/windows/build-deps.sh fills; its folder is
# VELORIN_WINDOWS_DEPS (a cache variable or the environment variable of the same name), by
# default the one the script built last. Only that folder and the mingw-w64 runtime are
# searched, and pkg-config reads only the cache's .pc files, so nothing of the Linux host's
# libraries can leak into the build. Programs run under Wine, also from ctest.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELORIN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELORIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELORIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELORIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELORIN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELORIN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VELORIN_WINDOWS_DEPS AND DEFINED ENV{VELORIN_WINDOWS_DEPS})
  set(VELORIN_WINDOWS_DEPS "$ENV{VELORIN_WINDOWS_DEPS}")
endif()
if(NOT VELORIN_WINDOWS_DEPS)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(VELORIN_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/velorin/windows-deps/current")
  else()
    set(VELORIN_WINDOWS_DEPS "$ENV{HOME}/.cache/velorin/windows-deps/current")
  endif()
endif()
get_filename_component(VELORIN_WINDOWS_DEPS "${VELORIN_WINDOWS_DEPS}" REALPATH)
set(VELORIN_WINDOWS_DEPS "${VELORIN_WINDOWS_DEPS}" CACHE PATH "The cross-built libraries' folder" FORCE)
# try_compile projects read this file again: hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELORIN_WINDOWS_DEPS)
set(ENV{VELORIN_WINDOWS_DEPS} "${VELORIN_WINDOWS_DEPS}")

# The cache holds the libraries and, as links to Debian's own files, the header-only
# nlohmann-json and Asio.
set(CMAKE_FIND_ROOT_PATH /usr/${VELORIN_MINGW_TRIPLE} ${VELORIN_WINDOWS_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${VELORIN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
# OpenSSL and libcurl are static libraries here: their users need the private libraries too.
set(PKG_CONFIG_ARGN --static CACHE STRING "")
set(ENV{PKG_CONFIG_LIBDIR} "${VELORIN_WINDOWS_DEPS}/lib/pkgconfig:${VELORIN_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest (and gtest_discover_tests) start the programs through this: a Wine prefix of the build
# folder's own, quiet, with the libraries' DLLs and the mingw-w64 runtime on the search path.
set(VELORIN_WINDOWS_DLL_DIRS ${VELORIN_WINDOWS_DEPS}/bin)
foreach(dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(dll_dir "${dll_path}" DIRECTORY)
  get_filename_component(dll_dir "${dll_dir}" REALPATH)
  list(APPEND VELORIN_WINDOWS_DLL_DIRS ${dll_dir})
endforeach()
list(REMOVE_DUPLICATES VELORIN_WINDOWS_DLL_DIRS)
get_filename_component(wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run" REALPATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_run} --prefix ${CMAKE_BINARY_DIR}/wine-prefix)
foreach(dir ${VELORIN_WINDOWS_DLL_DIRS})
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --dlls ${dir})
endforeach()
list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --)
