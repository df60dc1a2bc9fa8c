# The page's TypeScript bindings are generated from the command descriptions and committed
# (web/core/bindings.ts). `cmake --build build --target bindings` rewrites them; a unit test fails when the
# committed file differs from what the writer gives now.
add_library(velk_bindings_writer STATIC ${CMAKE_SOURCE_DIR}/tools/bindings/typescript_bindings.cpp)
target_link_libraries(velk_bindings_writer PUBLIC velk_core)
target_include_directories(velk_bindings_writer PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(velk_bindings EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/bindings/main.cpp)
target_link_libraries(velk_bindings PRIVATE velk_bindings_writer)

add_custom_target(bindings
  COMMAND velk_bindings ${CMAKE_SOURCE_DIR}/web/core/bindings.ts
  COMMENT "Writing web/core/bindings.ts"
  VERBATIM)

# The unit tests are defined later, in tests/.
function(velk_link_bindings_writer_into_tests)
  if(TARGET unit_tests)
    target_link_libraries(unit_tests PRIVATE velk_bindings_writer)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velk_link_bindings_writer_into_tests)
