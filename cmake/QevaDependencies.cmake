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
endif()

# pugixml's imported target is spelt differently across versions.
if(TARGET pugixml::pugixml)
  set(QEVA_PUGIXML pugixml::pugixml)
elseif(TARGET pugixml::static)
  set(QEVA_PUGIXML pugixml::static)
else()
  set(QEVA_PUGIXML pugixml)
endif()
