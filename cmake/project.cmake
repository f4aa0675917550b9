# Build-wide settings and the helpers every folder uses to declare its targets.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

option(IRC_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(IRC_WERROR "Treat warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(IRC_WERROR)
  add_compile_options(-Werror)
endif()
# g++ 12's optimizer reports three families of false positives in library code the programs
# instantiate: -Wrestrict in std::string's concatenation (GCC bug 105329), -Wmaybe-uninitialized
# in moves of std::variant and std::expected, and -Wmismatched-new-delete for Asio's coroutine
# frames (allocated with aligned_alloc, freed with free). Optimized builds leave them out, so that
# a warning there is worth reading; the debug build, which treats warnings as errors, is unaffected
# (it does not optimize, and these need the optimizer).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()
# Full RELRO: every symbol is bound when a program loads and the table of their addresses is
# then read-only, so it cannot be overwritten to redirect a call (Debian's "bindnow" hardening).
# It also takes the binding out of each code path's first run: a program's first request no
# longer stops at the dynamic linker for every library function it calls for the first time.
add_link_options(-Wl,-z,relro,-z,now)
# Each function and object in a section of its own, and the sections no program reaches left out
# at link time: a fifth less code in an operator, and its code pages hold more of what runs (a
# page touched for one function maps its neighbours too, so unused code mixed in costs resident
# memory: half a megabyte of an operator's).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
if(IRC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)

# irc_library(NAME name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in <folder>/include.
function(irc_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# irc_program(NAME name SOURCES ... [DEPS ...] [JEMALLOC])
# JEMALLOC puts jemalloc in place of glibc's allocator, for a program that allocates and frees many
# small blocks on every unit of work (not with the sanitizers, which bring their own allocator).
function(irc_program)
  cmake_parse_arguments(A "JEMALLOC" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(A_JEMALLOC AND NOT IRC_SANITIZE)
    find_library(JEMALLOC_LIBRARY NAMES jemalloc REQUIRED)
    target_link_libraries(${A_NAME} PRIVATE ${JEMALLOC_LIBRARY})
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# irc_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# One GoogleTest binary, registered with ctest as one test. `*_test` binaries run anywhere;
# `*_pgtest` binaries start a throwaway PostgreSQL server (see lib/pg/testing); labels say
# what else a binary needs.
function(irc_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "IRC_SOURCE_DIR=${CMAKE_SOURCE_DIR};IRC_BINARY_DIR=${CMAKE_BINARY_DIR};${A_ENV}")
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
