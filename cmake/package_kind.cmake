# The package kind is recorded in the executable at build time; it picks the update feed's entry and the
# installer the updater uses.
set(VELK_PACKAGE_KIND "appimage" CACHE STRING "Package kind recorded in the executable: appimage, deb, rpm or none")
set_property(CACHE VELK_PACKAGE_KIND PROPERTY STRINGS appimage deb rpm none)
if(NOT VELK_PACKAGE_KIND MATCHES "^(appimage|deb|rpm|none)$")
  message(FATAL_ERROR "VELK_PACKAGE_KIND must be appimage, deb, rpm or none, not '${VELK_PACKAGE_KIND}'")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/updater/package_kind.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS VELK_PACKAGE_KIND="${VELK_PACKAGE_KIND}")
