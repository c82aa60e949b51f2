# Windows version resource and application manifest, both generated from the
# project version, so the program reads its own version from one place.
if(WIN32)
  enable_language(RC)
endif()

set(QEVA_RC_TEMPLATE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/app)

# qeva_add_windows_resources(target [DESCRIPTION text])
# Links the version resource (FILEVERSION from PROJECT_VERSION) and the
# manifest (asInvoker, common controls 6, DPI aware) into a Windows
# executable. No effect on other platforms.
function(qeva_add_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  set(QEVA_RC_NAME ${target})
  set(QEVA_RC_FILENAME ${target}.exe)
  get_target_property(_output ${target} OUTPUT_NAME)
  if(_output)
    set(QEVA_RC_FILENAME ${_output}.exe)
  endif()
  if(ARG_DESCRIPTION)
    set(QEVA_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  else()
    set(QEVA_RC_DESCRIPTION "Qeva Launcher")
  endif()
  # Both resources want four numbers, however many the project names.
  set(_v ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  foreach(_i RANGE 0 3)
    list(GET _v ${_i} _n)
    if(_n STREQUAL "")
      list(REMOVE_AT _v ${_i})
      list(INSERT _v ${_i} 0)
    endif()
  endforeach()
  list(JOIN _v "," QEVA_RC_VERSION_COMMAS)
  list(JOIN _v "." QEVA_RC_VERSION_DOTS)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(QEVA_RC_MANIFEST ${_dir}/${target}.manifest)
  configure_file(${QEVA_RC_TEMPLATE_DIR}/QevaLauncher.manifest.in ${QEVA_RC_MANIFEST} @ONLY)
  configure_file(${QEVA_RC_TEMPLATE_DIR}/QevaLauncher.rc.in ${_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${_dir}/${target}.rc)
  # windres reads the manifest at compile time.
  set_source_files_properties(${_dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${QEVA_RC_MANIFEST})
endfunction()
