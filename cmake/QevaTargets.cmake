# Adds Name_win32.cpp or Name_posix.cpp of DIR to TARGET: the platform variant
# of a concern is chosen here, never by #ifdef in portable code.
function(qeva_platform_sources target dir)
  foreach(name IN LISTS ARGN)
    if(WIN32)
      target_sources(${target} PRIVATE ${dir}/${name}_win32.cpp)
    else()
      target_sources(${target} PRIVATE ${dir}/${name}_posix.cpp)
    endif()
  endforeach()
endfunction()
