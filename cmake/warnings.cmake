# g++ 12 reports members left out of a designated initializer as missing even when they have default
# initializers, which makes `Request{.url = ...}` style code noisy; the positional case is not worth it.
target_compile_options(velk_core PUBLIC -Wno-missing-field-initializers)
