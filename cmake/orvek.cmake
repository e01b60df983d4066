# Shared helpers for every component.

set(ORVEK_WARNINGS -Wall -Wextra)
# The test command builds with warnings as errors: a new warning in our own code fails it.
option(ORVEK_WERROR "Treat warnings in our own code as errors" OFF)
if(ORVEK_WERROR)
  list(APPEND ORVEK_WARNINGS -Werror)
endif()
# Decoder, codec and clean-up numbers must be identical on every machine.
set(ORVEK_FP_FLAGS -ffp-contract=off -fno-fast-math)

# lld links the many test binaries three to four times faster than the default linker; the default stays where
# lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORVEK_HAVE_LLD)
if(ORVEK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sanitizer builds compile at -O1 with line tables only: reports keep their file and line, and the build takes
# half the time of -O2 with full debug information (the sanitizers' own advice is -O1).
set(ORVEK_SANITIZE_OPT -O1 -g1 CACHE STRING "Optimisation and debug flags of the sanitizer builds")
if(ORVEK_SANITIZE)
  add_compile_options(${ORVEK_SANITIZE_OPT})
endif()
if(ORVEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ORVEK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A test's own sources compile with less optimisation than the code they test, which keeps the build's flags:
# code generation for the tests' bodies was most of every build's time (a heavy test object: 13 s at -O3, 8 s at
# -O1; under the sanitizers 24 s at -O1, 13 s at -O0), and their speed matters little beside the libraries'.
if(ORVEK_SANITIZE)
  set(ORVEK_TEST_OPT_DEFAULT -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(ORVEK_TEST_OPT_DEFAULT -O1)
else()
  set(ORVEK_TEST_OPT_DEFAULT "")
endif()
set(ORVEK_TEST_OPT "${ORVEK_TEST_OPT_DEFAULT}" CACHE STRING "Optimisation of the test binaries' own sources (empty: the build's)")

# Test binaries labelled `concurrent`; the ThreadSanitizer run builds only these.
add_custom_target(concurrent_tests)

# orvek_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(orvek_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ORVEK_WARNINGS} ${ORVEK_FP_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvek_build_paths(target NAME VALUE [NAME VALUE ...]): defines orvek::build_paths::<NAME> (declared in
# src/base/build_paths.h) as the text VALUE for the target; VALUE may hold generator expressions such as
# $<TARGET_FILE:txgen>. The paths go into one generated source per target rather than onto every compile line:
# that source is the only object that differs between clones at different folders, so the compiler cache serves
# every other one. Calls from any folder add to the same source, written once all folders are read.
function(orvek_build_paths target)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "orvek_build_paths(${target} ...): NAME VALUE pairs expected")
  endif()
  get_target_property(pairs ${target} ORVEK_BUILD_PATHS)
  if(NOT pairs)
    set(pairs)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
    set_target_properties(${target} PROPERTIES ORVEK_BUILD_PATHS_FILE ${file})
    target_sources(${target} PRIVATE ${file})
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _orvek_write_build_paths [[${target}]])")
  endif()
  # Names at the even places of the pairs so far.
  set(names)
  set(even TRUE)
  foreach(item IN LISTS pairs)
    if(even)
      list(APPEND names ${item})
      set(even FALSE)
    else()
      set(even TRUE)
    endif()
  endforeach()
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} value)
    if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
      message(FATAL_ERROR "orvek_build_paths(${target} ...): ${name} is not a plain lower-case name")
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "orvek_build_paths(${target} ...): ${name} is defined twice")
    endif()
    list(APPEND names ${name})
    list(APPEND pairs ${name} ${value})
  endforeach()
  set_target_properties(${target} PROPERTIES ORVEK_BUILD_PATHS "${pairs}")
endfunction()

# Writes the source of orvek_build_paths for one target; called at the end of the top folder.
function(_orvek_write_build_paths target)
  get_target_property(file ${target} ORVEK_BUILD_PATHS_FILE)
  get_target_property(pairs ${target} ORVEK_BUILD_PATHS)
  set(body "")
  list(LENGTH pairs n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} name)
    list(GET pairs ${j} value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND body "const char* const ${name} = \"${value}\";\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT
"// Generated by orvek_build_paths (cmake/orvek.cmake) for ${target}.
#include \"${PROJECT_SOURCE_DIR}/src/base/build_paths.h\"

namespace orvek::build_paths {

${body}
}  // namespace orvek::build_paths
")
endfunction()

# orvek_test(name SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary, each test registered with CTest.
function(orvek_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEK_WARNINGS} ${ORVEK_FP_FLAGS} ${ORVEK_TEST_OPT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvek_build_paths(${name} source_dir ${PROJECT_SOURCE_DIR})
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "\\;" labels)
    list(APPEND props LABELS ${labels})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  if("concurrent" IN_LIST ARG_LABELS)
    add_dependencies(concurrent_tests ${name})
  endif()
endfunction()

# orvek_bench(name SOURCES ... [DEPS ...])
function(orvek_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEK_WARNINGS} ${ORVEK_FP_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# orvek_component(name [DEPS ...] [PRIVATE_DEPS ...] [SUBDIRS ...] [TEST_DEPS ...])
# One library from the *.cpp files of the current folder (and of the listed SUBDIRS), one test binary
# <name>_tests from tests/*.cpp, if any, and one <name>_concurrent_tests labelled `concurrent` from
# tests/concurrent/*.cpp (tests of threads and channels, run under ThreadSanitizer too). Globbing keeps parallel
# work on one component free of edits here.
function(orvek_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SUBDIRS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(s IN LISTS ARG_SUBDIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${s}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  if(srcs)
    orvek_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    orvek_test(${name}_tests SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
  file(GLOB concurrent CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/concurrent/*.cpp)
  if(concurrent)
    orvek_test(${name}_concurrent_tests SOURCES ${concurrent} DEPS ${name} ${ARG_TEST_DEPS} LABELS concurrent)
  endif()
endfunction()
