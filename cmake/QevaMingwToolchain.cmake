# Shared body of the mingw-w64 toolchain files; QEVA_MINGW_TRIPLET is set by
# the including file. The static dependency prefix built by scripts/deps-mingw
# comes from, in order: -DQEVA_MINGW_PREFIX=..., the QEVA_MINGW_PREFIX
# environment variable, or the pointer file deps-mingw writes into its cache
# (${XDG_CACHE_HOME:-~/.cache}/qeva-deps/<triplet>.prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QEVA_MINGW_PROCESSOR})

set(_t ${QEVA_MINGW_TRIPLET})
# The -posix variants carry winpthreads, which std::thread needs.
set(CMAKE_C_COMPILER ${_t}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_t}-g++-posix)
set(CMAKE_RC_COMPILER ${_t}-windres)
set(CMAKE_AR ${_t}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_t}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QEVA_MINGW_PREFIX)
  if(DEFINED ENV{QEVA_MINGW_PREFIX})
    set(QEVA_MINGW_PREFIX "$ENV{QEVA_MINGW_PREFIX}")
  else()
    if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(_cache "$ENV{XDG_CACHE_HOME}")
    else()
      set(_cache "$ENV{HOME}/.cache")
    endif()
    set(_pointer "${_cache}/qeva-deps/${_t}.prefix")
    if(EXISTS "${_pointer}")
      file(STRINGS "${_pointer}" QEVA_MINGW_PREFIX LIMIT_COUNT 1)
    endif()
  endif()
endif()
if(NOT QEVA_MINGW_PREFIX OR NOT IS_DIRECTORY "${QEVA_MINGW_PREFIX}")
  message(FATAL_ERROR
    "No mingw dependency prefix for ${_t} (got '${QEVA_MINGW_PREFIX}'). "
    "Run scripts/deps-mingw first, or pass -DQEVA_MINGW_PREFIX=<dir>.")
endif()
set(QEVA_MINGW_PREFIX "${QEVA_MINGW_PREFIX}" CACHE PATH "Static mingw dependency prefix")
# try_compile projects re-read this file; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEVA_MINGW_PREFIX QEVA_MINGW_TRIPLET)

set(CMAKE_FIND_ROOT_PATH "${QEVA_MINGW_PREFIX}" /usr/${_t})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefix holds only static archives; FindZLIB is told so too, in case an
# import library (libz.dll.a) sits in the system root.
set(ZLIB_USE_STATIC_LIBS ON)

# No libstdc++/libgcc/winpthread DLLs beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
