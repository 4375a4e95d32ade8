# libFuzzer build: every library of the project gets the fuzzer's coverage instrumentation
# and the address and undefined-behaviour sanitizers; the targets under tests/fuzz link the
# fuzzer's driver. Needs clang (CC=clang CXX=clang++) and its runtime (libclang-rt-14-dev).
option(ORVEX_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)
if(ORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVEX_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(ORVEX_SANITIZE)
    message(FATAL_ERROR "ORVEX_FUZZ brings its own sanitizers; leave ORVEX_SANITIZE off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()
