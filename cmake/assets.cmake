# The embedded page: npm builds web/ into the build tree, then tools/assets turns that output into a C++ source
# (Brotli-compressed files and script hashes) compiled into velk_manifest. Nothing generated here enters git.
set(VELK_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(VELK_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(VELK_PAGE_STAMP ${CMAKE_BINARY_DIR}/page.stamp)
set(VELK_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

find_program(VELK_NPM npm REQUIRED)
if(NOT EXISTS ${VELK_WEB_DIR}/node_modules)
  message(FATAL_ERROR "web/node_modules is missing: run scripts/setup (it runs npm ci in web/)")
endif()
pkg_check_modules(VELK_ASSET_TOOL REQUIRED IMPORTED_TARGET libbrotlienc libcrypto)

file(GLOB_RECURSE VELK_WEB_SOURCES CONFIGURE_DEPENDS
  ${VELK_WEB_DIR}/core/* ${VELK_WEB_DIR}/ui/* ${VELK_WEB_DIR}/styles/*)
add_custom_command(
  OUTPUT ${VELK_PAGE_STAMP}
  COMMAND ${VELK_NPM} run --silent build -- --outDir ${VELK_PAGE_DIR} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VELK_PAGE_STAMP}
  WORKING_DIRECTORY ${VELK_WEB_DIR}
  DEPENDS ${VELK_WEB_SOURCES} ${VELK_WEB_DIR}/index.html ${VELK_WEB_DIR}/package.json
          ${VELK_WEB_DIR}/package-lock.json ${VELK_WEB_DIR}/tsconfig.json ${VELK_WEB_DIR}/vite.config.ts
  COMMENT "Building the page in web/"
  VERBATIM)

add_executable(velk_asset_table ${CMAKE_SOURCE_DIR}/tools/assets/asset_table.cpp)
target_link_libraries(velk_asset_table PRIVATE PkgConfig::VELK_ASSET_TOOL)

add_custom_command(
  OUTPUT ${VELK_ASSETS_SOURCE}
  COMMAND velk_asset_table ${VELK_PAGE_DIR} ${VELK_ASSETS_SOURCE}
  DEPENDS velk_asset_table ${VELK_PAGE_STAMP}
  COMMENT "Compressing the page into the asset table"
  VERBATIM)
target_sources(velk_manifest PRIVATE ${VELK_ASSETS_SOURCE})

# The scripts the program places in its pages itself (the bridge's shim and the frame guard) are kept as
# script files, checked by node, and compiled into velk_platform as string constants.
set(VELK_PAGE_SCRIPTS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_scripts.cpp)
set(VELK_PAGE_SCRIPTS_DIR ${CMAKE_SOURCE_DIR}/src/platform/app)
find_program(VELK_NODE node REQUIRED)
add_custom_command(
  OUTPUT ${VELK_PAGE_SCRIPTS_SOURCE}
  COMMAND ${VELK_NODE} --check ${VELK_PAGE_SCRIPTS_DIR}/page_shim.js
  COMMAND ${VELK_NODE} --check ${VELK_PAGE_SCRIPTS_DIR}/frame_guard.js
  COMMAND velk_asset_table --texts ${VELK_PAGE_SCRIPTS_SOURCE} platform/app/page_scripts.hpp platform::bridge
          kPageShimScript=${VELK_PAGE_SCRIPTS_DIR}/page_shim.js
          kFrameGuardScript=${VELK_PAGE_SCRIPTS_DIR}/frame_guard.js
  DEPENDS velk_asset_table ${VELK_PAGE_SCRIPTS_DIR}/page_shim.js ${VELK_PAGE_SCRIPTS_DIR}/frame_guard.js
  COMMENT "Embedding the page's bridge scripts"
  VERBATIM)
target_sources(velk_platform PRIVATE ${VELK_PAGE_SCRIPTS_SOURCE})

# The opener's page script, kept and checked the same way.
set(VELK_OPENER_SCRIPT_SOURCE ${CMAKE_BINARY_DIR}/generated/opener_script.cpp)
set(VELK_OPENER_SCRIPT ${CMAKE_SOURCE_DIR}/src/platform/opener/link_clicks.js)
add_custom_command(
  OUTPUT ${VELK_OPENER_SCRIPT_SOURCE}
  COMMAND ${VELK_NODE} --check ${VELK_OPENER_SCRIPT}
  COMMAND velk_asset_table --texts ${VELK_OPENER_SCRIPT_SOURCE} platform/opener/page_script.hpp platform::opener
          kLinkClicksScript=${VELK_OPENER_SCRIPT}
  DEPENDS velk_asset_table ${VELK_OPENER_SCRIPT}
  COMMENT "Embedding the opener's page script"
  VERBATIM)
target_sources(velk_platform PRIVATE ${VELK_OPENER_SCRIPT_SOURCE})
