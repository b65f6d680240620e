# Helpers shared by every module's CMakeLists.txt.

set(BRUMAK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Float code whose results become pads (the brain bots') computes the same bits in every build:
# IEEE arithmetic exactly as written, so no fused multiply-adds and no fast-math, whatever the
# compiler's defaults or the build's -march; -O3 outside Debug.
set(BRUMAK_FLOAT_PIN -ffp-contract=off -fno-fast-math $<$<NOT:$<CONFIG:Debug>>:-O3>)

# brumak_module(NAME [DEPS target...] [FLOAT_PINNED DIR]) - static library `NAME` from every .cpp
# under src/NAME, public include root src/ (so headers are included as "NAME/header.hpp").
# FLOAT_PINNED: every .cpp under src/NAME/DIR, at any depth, is built with BRUMAK_FLOAT_PIN into the
# object library NAME_float_pinned, whose objects the library holds; cmake/check_float_pin.cmake
# then refuses float code of the brain bots anywhere else.
function(brumak_module name)
  cmake_parse_arguments(ARG "" "FLOAT_PINNED" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_FLOAT_PINNED)
    file(GLOB_RECURSE pinned CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/${ARG_FLOAT_PINNED}/*.cpp)
    if(NOT pinned)
      message(FATAL_ERROR "src/${name}/${ARG_FLOAT_PINNED} holds no source to pin")
    endif()
    list(REMOVE_ITEM sources ${pinned})
  endif()
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${BRUMAK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_FLOAT_PINNED)
    add_library(${name}_float_pinned OBJECT ${pinned})
    target_include_directories(${name}_float_pinned PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name}_float_pinned PRIVATE ${BRUMAK_WARNINGS} ${BRUMAK_FLOAT_PIN})
    target_link_libraries(${name}_float_pinned PUBLIC ${ARG_DEPS})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${name}_float_pinned>)
    set_property(GLOBAL APPEND PROPERTY BRUMAK_FLOAT_PINNED_SOURCES ${pinned})
    brumak_check_float_pin(${name}_float_pinned)
  endif()
endfunction()

# brumak_check_float_pin(TARGET) - before TARGET builds, checks that every source under src/ that
# holds the brain bots' float code (code in namespace client::learned, or a user of its float
# functions) is one of the float-pinned sources.
function(brumak_check_float_pin target)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  get_property(pinned GLOBAL PROPERTY BRUMAK_FLOAT_PINNED_SOURCES)
  set(list_file ${CMAKE_BINARY_DIR}/float_pinned_sources.txt)
  string(REPLACE ";" "\n" pinned_lines "${pinned}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${pinned_lines}\n" @ONLY)
  set(stamp ${CMAKE_BINARY_DIR}/float_pin_check.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/src -DPINNED=${list_file} -DSTAMP=${stamp}
      -P ${CMAKE_SOURCE_DIR}/cmake/check_float_pin.cmake
    DEPENDS ${all_sources} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/check_float_pin.cmake
    COMMENT "Checking that the brain bots' float code is built float-pinned")
  add_custom_target(${target}_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_check)
endfunction()

# brumak_test(NAME [LABEL unit|gpu|e2e] [DEPS target...]) - one GoogleTest executable
# `test_NAME` from every .cpp under tests/NAME.
find_package(GTest REQUIRED)
include(GoogleTest)
function(brumak_test name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_compile_options(test_${name} PRIVATE ${BRUMAK_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels ${ARG_LABEL})
  gtest_discover_tests(test_${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# The shipped build keeps line tables (-g1), so that a player's crash.log names source lines.
string(APPEND CMAKE_CXX_FLAGS_RELEASE " -g1")
string(APPEND CMAKE_C_FLAGS_RELEASE " -g1")

# brumak_embed(TARGET FILE NAME) - compiles FILE into TARGET: the generated embedded/NAME.inc
# holds its bytes as an initialiser list, for `constexpr unsigned char x[] = {
# #include "embedded/NAME.inc"
# };`
function(brumak_embed target file name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded/${name}.inc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${name}")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
