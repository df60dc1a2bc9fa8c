# The program's version has one source, project() in CMakeLists.txt: the code reads it from a generated
# header, and the page's package.json must say the same (package-lock.json follows npm's own rules).
file(READ ${CMAKE_SOURCE_DIR}/web/package.json VELK_PACKAGE_JSON)
string(JSON VELK_PAGE_VERSION GET "${VELK_PACKAGE_JSON}" version)
if(NOT VELK_PAGE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "web/package.json has version ${VELK_PAGE_VERSION}, the project ${PROJECT_VERSION}: "
                      "make them agree")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/package.json)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/manifest/version.hpp CONTENT [[
#pragma once
// Made by CMake from project()'s version in CMakeLists.txt; edit it there.
#include <cstdint>
#include <string_view>

namespace velk_ithra_lib::manifest {

inline constexpr std::string_view kVersion = "@PROJECT_VERSION@";
inline constexpr std::uint64_t kVersionMajor = @PROJECT_VERSION_MAJOR@;
inline constexpr std::uint64_t kVersionMinor = @PROJECT_VERSION_MINOR@;
inline constexpr std::uint64_t kVersionPatch = @PROJECT_VERSION_PATCH@;

}  // namespace velk_ithra_lib::manifest
]] @ONLY)
