# Helpers shared by every module's CMakeLists.txt.

set(BRUMAK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# brumak_module(NAME [DEPS target...]) - static library `NAME` from every .cpp under src/NAME,
# public include root src/ (so headers are included as "NAME/header.hpp").
function(brumak_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${BRUMAK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
