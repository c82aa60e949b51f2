# Warnings are errors everywhere; every target of ours links this.
add_library(qeva_warnings INTERFACE)
target_compile_options(qeva_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(WIN32)
  # Windows 7 and later; wide API throughout.
  target_compile_definitions(qeva_warnings INTERFACE
    _WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(qeva_warnings INTERFACE -static)
endif()
# GCC 12 reports -Wrestrict inside libstdc++ for `"text" + std::string` at -O2
# and above (a false positive fixed in GCC 13); it fails Release builds of
# ordinary string code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qeva_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
