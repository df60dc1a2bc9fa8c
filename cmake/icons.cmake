# `cmake --build build --target icons` redraws icons/ from the drawing in src/manifest/icon.hpp.
add_executable(velk_draw_icons EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/icons/draw_icons.cpp)
target_include_directories(velk_draw_icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velk_draw_icons PRIVATE PkgConfig::DEPS)
add_custom_target(icons COMMAND velk_draw_icons ${CMAKE_SOURCE_DIR}/icons DEPENDS velk_draw_icons)
