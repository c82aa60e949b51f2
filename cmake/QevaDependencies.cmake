# Installed dependencies only: Debian packages natively, the cross-built
# static prefix (scripts/deps-mingw) for the mingw presets.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
if(WIN32)
  find_package(CURL CONFIG REQUIRED)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  # The Linux window (GTK 3) and the dock progress (GDBus); the tests read
  # desktop entries back through gio-unix.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
endif()
if(QEVA_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  # The tests' HTTP/2 server: Debian's libnghttp2, or the static one that
  # scripts/deps-mingw builds for libcurl.
  find_path(QEVA_NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
  find_library(QEVA_NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)
  add_library(Qeva::nghttp2 UNKNOWN IMPORTED)
  set_target_properties(Qeva::nghttp2 PROPERTIES
    IMPORTED_LOCATION ${QEVA_NGHTTP2_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${QEVA_NGHTTP2_INCLUDE_DIR})
  if(WIN32)
    set_property(TARGET Qeva::nghttp2 PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
  endif()
endif()

# pugixml's imported target is spelt differently across versions.
if(TARGET pugixml::pugixml)
  set(QEVA_PUGIXML pugixml::pugixml)
elseif(TARGET pugixml::static)
  set(QEVA_PUGIXML pugixml::static)
else()
  set(QEVA_PUGIXML pugixml)
endif()
