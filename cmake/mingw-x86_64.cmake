# Windows 64-bit cross-build; its tests run under wine64.
set(QEVA_MINGW_TRIPLET x86_64-w64-mingw32)
set(QEVA_MINGW_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/QevaMingwToolchain.cmake)

# A private wine prefix inside the build tree, so test runs never share state
# with the user's ~/.wine or with another build.
if(CMAKE_BINARY_DIR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;${CMAKE_BINARY_DIR}/wineprefix)
endif()
