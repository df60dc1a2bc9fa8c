# g++ 12 reports members left out of a designated initializer as missing even when they have default
# initializers, which makes `Request{.url = ...}` style code noisy; the positional case is not worth it.
target_compile_options(velk_options INTERFACE -Wno-missing-field-initializers)
# g++ 12 misreads the storage of a std::expected handed through std::packaged_task as a stack object being
# freed (-Wfree-nonheap-object), a known false positive of that version.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velk_options INTERFACE -Wno-free-nonheap-object)
endif()
