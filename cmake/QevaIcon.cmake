# The launcher's icon: one drawing, src/app/QevaLauncher.svg, rendered at
# build time into every size a desktop asks for (rsvg-convert, from
# librsvg2-bin) and, for Windows, packed into one .ico (icotool, from
# icoutils); scripts/install-deps installs both. Nothing rendered is kept in
# the repository.
#
# The target qeva_icon makes the files below ${CMAKE_BINARY_DIR}/icon; it is
# built only for what needs it (the Windows program, the Debian package), so
# a build that needs neither never runs the tools.
#   QEVA_ICON_SVG          the drawing
#   QEVA_ICON_PNG_<size>   qeva-launcher-<size>.png for each QEVA_ICON_SIZES
#   QEVA_ICON_ICO          qeva-launcher.ico (Windows builds only)

set(QEVA_ICON_SVG ${CMAKE_CURRENT_LIST_DIR}/../src/app/QevaLauncher.svg)
# The hicolor theme's usual sizes and, for Windows, the small, medium and
# large icon sizes at 100 % to 200 % scaling, up to the 256 px tile.
set(QEVA_ICON_SIZES 16 20 22 24 32 40 48 64 128 256)
set(QEVA_ICON_ICO_SIZES 16 20 24 32 40 48 64 256)

set(_dir ${CMAKE_BINARY_DIR}/icon)
find_program(QEVA_RSVG_CONVERT rsvg-convert)
find_program(QEVA_ICOTOOL icotool)

# A missing tool fails the build of what needs the icon, with the way out,
# instead of every configure.
function(_qeva_icon_tool_or_failure var tool package)
  if(${var})
    set(_command ${${var}} PARENT_SCOPE)
  else()
    set(_command ${CMAKE_COMMAND} -E echo "${tool} is missing: install ${package} (scripts/install-deps)"
      COMMAND ${CMAKE_COMMAND} -E false PARENT_SCOPE)
  endif()
endfunction()

_qeva_icon_tool_or_failure(QEVA_RSVG_CONVERT rsvg-convert librsvg2-bin)
set(_rsvg ${_command})
set(_outputs)
foreach(_size ${QEVA_ICON_SIZES})
  set(QEVA_ICON_PNG_${_size} ${_dir}/qeva-launcher-${_size}.png)
  add_custom_command(
    OUTPUT ${QEVA_ICON_PNG_${_size}}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${_rsvg} --width ${_size} --height ${_size} --output ${QEVA_ICON_PNG_${_size}}
            ${QEVA_ICON_SVG}
    DEPENDS ${QEVA_ICON_SVG}
    VERBATIM)
  list(APPEND _outputs ${QEVA_ICON_PNG_${_size}})
endforeach()

if(WIN32)
  _qeva_icon_tool_or_failure(QEVA_ICOTOOL icotool icoutils)
  set(QEVA_ICON_ICO ${_dir}/qeva-launcher.ico)
  set(_images)
  set(_pngs)
  foreach(_size ${QEVA_ICON_ICO_SIZES})
    # The 256 px image stays PNG inside the .ico (Windows Vista and later
    # read it so); the smaller ones become bitmaps, which every Windows reads.
    if(_size EQUAL 256)
      list(APPEND _images --raw=${QEVA_ICON_PNG_${_size}})
    else()
      list(APPEND _images ${QEVA_ICON_PNG_${_size}})
    endif()
    list(APPEND _pngs ${QEVA_ICON_PNG_${_size}})
  endforeach()
  add_custom_command(
    OUTPUT ${QEVA_ICON_ICO}
    COMMAND ${_command} --create --output=${QEVA_ICON_ICO} ${_images}
    DEPENDS ${_pngs}
    VERBATIM)
  list(APPEND _outputs ${QEVA_ICON_ICO})
endif()

add_custom_target(qeva_icon DEPENDS ${_outputs})
