# Windows 32-bit cross-build (the shipped program). This kernel cannot execute
# 32-bit x86 code, so its executables are built and checked, never run.
set(QEVA_MINGW_TRIPLET i686-w64-mingw32)
set(QEVA_MINGW_PROCESSOR X86)
include(${CMAKE_CURRENT_LIST_DIR}/QevaMingwToolchain.cmake)
