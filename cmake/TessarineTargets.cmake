# Shared helpers for the project's own targets.

# Warnings as errors and repository-relative __FILE__ (the engine log line prints it).
function(tessarine_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
endfunction()

# The files matching the patterns below the calling folder, except below
# subfolders that have a CMakeLists.txt of their own (they build their own targets).
function(tessarine_own_sources out)
  set(globs)
  foreach(pattern ${ARGN})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(own_list ${own_lists})
    get_filename_component(own_dir ${own_list} DIRECTORY)
    set(kept)
    foreach(source ${sources})
      string(FIND "${source}" "${own_dir}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A static library from every source below the calling folder, except below
# subfolders that have a CMakeLists.txt of their own (their own libraries).
function(tessarine_library name)
  tessarine_own_sources(sources *.cpp *.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  tessarine_target_options(${name})
endfunction()

# Flags every test unit shares, so that all of them can use one precompiled
# header. Through that header g++ 12 no longer treats the standard library's
# inline code as a system header and reports its known false bounds warnings;
# the libraries under test keep those checks.
function(tessarine_test_options target)
  tessarine_target_options(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  target_compile_definitions(${target} PRIVATE
    TESSARINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TESSARINE_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
endfunction()

# A GoogleTest executable from every test source below the calling folder,
# except below subfolders that have a CMakeLists.txt of their own (they build
# their own targets).
# GoogleTest's headers dominate the compile time of small test files: the
# test support library precompiles them once for every test executable.
# COST (seconds a shard takes under the sanitizers) lets CTest start the long
# shards first on a fresh build, which has no timings of an earlier run.
function(tessarine_test name)
  cmake_parse_arguments(ARG "" "COST" "LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  tessarine_own_sources(sources *.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE tessarine_test_random tessarine_test_hooks ${ARG_LIBS} tessarine_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tessarine_test_options(${name})
  target_precompile_headers(${name} REUSE_FROM tessarine_test_support)
  # Test files share most of their headers and templates: compiled six to a
  # unit they build in less than half the time. Names at file scope must
  # therefore differ between the test files of one executable.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(TESSARINE_TEST_SHARDS GREATER 0)
    # A sanitizer build pays a fifth of a second to start each process:
    # shards keep that to a few starts per executable.
    # Each shard writes its GoogleTest results to test-results/ in the build
    # folder, where scripts/test counts the test cases.
    math(EXPR last "${TESSARINE_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard${shard} COMMAND ${name})
      set_tests_properties(${name}.shard${shard} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 1200
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${TESSARINE_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/test-results/${name}.shard${shard}.xml")
      if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name}.shard${shard} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
      endif()
      if(ARG_COST)
        set_tests_properties(${name}.shard${shard} PROPERTIES COST "${ARG_COST}")
      endif()
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600 RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
endfunction()

# A libFuzzer target from tests/fuzz/<name>_fuzz.cpp; its seed inputs live in
# tests/fuzz/corpus/<name>/. The libraries are built with the fuzz preset's
# instrumentation; only the target itself links the fuzzer's main.
function(tessarine_fuzz name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS})
  target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  tessarine_target_options(${name}_fuzz)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
endfunction()
