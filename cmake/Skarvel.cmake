# Build conventions shared by every package.
#
# A package folder holds its header (the contract), its sources and name_test.cc files beside them.
# Its CMakeLists.txt declares one library named after its path, for example
#   skarvel_library(libtorva_publisher_memqueue SOURCES memqueue.cc DEPS libtorva_torva)
#   skarvel_test(libtorva_publisher_memqueue_test SOURCES memqueue_test.cc DEPS libtorva_publisher_memqueue)
#   skarvel_benchmark(memqueue_bench SOURCES memqueue_bench.cc DEPS libtorva_publisher_memqueue)

# SKARVEL_PACKAGES (optional, a ;-list of folder prefixes such as "platform;libtorva/cfg") limits the
# build to those packages.
set(SKARVEL_PACKAGES "" CACHE STRING "Only build packages under these folder prefixes (empty: all)")

# Adds every folder below ROOT that has a CMakeLists.txt, without descending into a package's own
# subfolders twice: a package that wants its subfolders adds them itself or leaves them to this walk.
function(skarvel_add_packages root)
  if(NOT IS_DIRECTORY ${root})
    return()
  endif()
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${root}/*CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    if(SKARVEL_PACKAGES)
      # A developer building one area alone names its folders (and those it needs) here.
      set(wanted FALSE)
      foreach(prefix ${SKARVEL_PACKAGES})
        string(FIND "${dir}/" "${prefix}/" pos)
        if(pos EQUAL 0)
          set(wanted TRUE)
        endif()
      endforeach()
      if(NOT wanted)
        continue()
      endif()
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
endfunction()

# skarvel_library(NAME [HEADER_ONLY] SOURCES ... DEPS ...)
function(skarvel_library name)
  cmake_parse_arguments(A "HEADER_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(A_HEADER_ONLY OR NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  else()
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# skarvel_test(NAME SOURCES ... DEPS ... [LABELS ...]) builds a GoogleTest binary and registers its
# cases with CTest. Tests run from a fresh temporary directory of their own when they need one.
function(skarvel_test name)
  if(NOT SKARVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # The checkout's and the build's absolute paths come from "skarvel_test_paths.h", included only
  # where a test needs them, so that compiler caches can share the other objects between checkouts.
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # One label per test program: the discovered tests' property list cannot carry a list. Labels are
  # matched as regular expressions, so "e2e_slow" is selected by -L e2e and left out by -LE slow.
  list(LENGTH A_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: one label at most (got ${A_LABELS})")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# skarvel_benchmark(NAME SOURCES ... DEPS ...) builds a Google Benchmark binary (not run by ctest).
function(skarvel_benchmark name)
  if(NOT SKARVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main
                                        Threads::Threads)
endfunction()

include(GoogleTest)

file(WRITE ${CMAKE_BINARY_DIR}/generated/skarvel_test_paths.h.in
     "#pragma once\n#define SKARVEL_SOURCE_DIR \"@CMAKE_SOURCE_DIR@\"\n#define SKARVEL_BINARY_DIR \"@CMAKE_BINARY_DIR@\"\n")
configure_file(${CMAKE_BINARY_DIR}/generated/skarvel_test_paths.h.in
               ${CMAKE_BINARY_DIR}/generated/skarvel_test_paths.h @ONLY)
