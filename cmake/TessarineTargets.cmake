# Shared helpers for the project's own targets.

# Warnings as errors and repository-relative __FILE__ (the engine log line prints it).
# Signals are sent with Q_EMIT: Qt's "emit" macro would erase a member of that
# name in any code compiled after a Qt header (as in a unity build's unit).
function(tessarine_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  target_compile_definitions(${target} PRIVATE QT_NO_EMIT)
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

# Sources that keep an object of their own in a unity build: test executables
# define their own versions of the functions these files hold alone, and an
# object merged with other code would bring the shipped definition in beside
# theirs (tests/support's tessarine_test_hooks and tessarine_test_random).
set(TESSARINE_UNITY_ALONE_SOURCES
  base/memory/secure_wipe.cpp                      # secure_wipe (wipe observer)
  platform/random/random_source.cpp                # randomBytes (scoped random source)
  platform/files/file_system_type_name_source.cpp  # fileSystemTypeName
  platform/fskit/fs_log_file.cpp                   # the file-system log's decisions
  platform/fskit/running_platform.cpp              # the running platform's answers
  platform/keychain/shared_keychain_backend.cpp    # KeychainBackend::shared
  platform/log/unified_log.cpp                     # unifiedLog (the log's capture)
  guard/runtime/crash_point.cpp)                   # storageGuardCrashPoint (the service built for tests)

# With TESSARINE_UNITY_LIBRARIES a library compiles its sources
# TESSARINE_UNITY_BATCH_SIZE to a unit: each source parses the same heavy
# headers (Qt, QCoro, JSON, the standard library) for seconds, so names at file
# scope must differ between the files of one library. Called at the end of the
# library's folder, once every source has its properties: CMake merges sources
# whatever their own options, so a source compiled with options of its own (the
# crypto cores optimised in every build) stays alone.
function(tessarine_library_units name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARINE_UNITY_BATCH_SIZE})
  # g++ takes an included source for a header and then reports every coroutine
  # frame that holds a file-local type: harmless in one unit.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${name} SOURCES)
  foreach(source ${sources})
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(flags ${source} COMPILE_FLAGS)
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    if(options OR flags OR definitions OR relative IN_LIST TESSARINE_UNITY_ALONE_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# A static library from every source below the calling folder, except below
# subfolders that have a CMakeLists.txt of their own (their own libraries) and
# sources matching EXCLUDE (a regular expression).
function(tessarine_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  tessarine_own_sources(sources *.cpp *.c)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  tessarine_target_options(${name})
  if(TESSARINE_UNITY_LIBRARIES)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tessarine_library_units [[${name}]])")
  endif()
endfunction()

# Where the shipped programs are installed: side by side, as each finds the
# others beside itself.
include(GNUInstallDirs)
set(TESSARINE_PROGRAM_DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tessarine)

# A shipped program: its main, `main/<program>_main.cpp` below its folder
# (dashes as underscores), over the LIBRARIES that hold the rest. It is built
# in the calling folder's build directory, where the scripts and the tests
# find it, and installed with the others.
function(tessarine_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  string(REPLACE "-" "_" main_name ${name})
  set(mains ${ARG_SOURCES})
  list(FILTER mains INCLUDE REGEX "(^|/)main/${main_name}_main\\.cpp$")
  if(NOT mains)
    message(FATAL_ERROR "the program ${name} has no main/${main_name}_main.cpp among its SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  tessarine_target_options(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${TESSARINE_PROGRAM_DESTINATION})
endfunction()

# Flags every test unit shares, so that all of them can use one precompiled
# header. Through that header g++ 12 no longer treats the standard library's
# inline code as a system header and reports its known false bounds warnings;
# the libraries under test keep those checks.
function(tessarine_test_options target)
  tessarine_target_options(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
  # At -O0 the compiler checks every dereference of test code for its dynamic
  # type, null and alignment: more than half of a test unit's compile time
  # with g++, a sixth with clang (fixtures, matchers and coroutine frames are
  # all pointers). The code under test keeps these checks; a null dereference
  # still stops a test.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr,alignment,null,pointer-overflow)
  endif()
  target_compile_definitions(${target} PRIVATE
    TESSARINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TESSARINE_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
endfunction()

# A GoogleTest executable from every test source below the calling folder,
# except below subfolders that have a CMakeLists.txt of their own (they build
# their own targets).
# GoogleTest's headers dominate the compile time of small test files: the
# test support library precompiles them once for every test executable.
# QT marks the tests of the application's Qt code: Qt compiles them as
# position-independent code, and their precompiled header holds Qt's and
# QCoro's as well. Under AddressSanitizer they record whole stacks and leave
# out QtDBus's own leaks (tests/support/qt_dbus_leaks.supp).
# COST (seconds a shard takes under the sanitizers) lets CTest start the long
# shards first on a fresh build, which has no timings of an earlier run.
function(tessarine_test name)
  cmake_parse_arguments(ARG "QT" "COST" "LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  tessarine_own_sources(sources *.cpp)
  add_executable(${name} ${sources})
  set(support tessarine_test_support)
  if(ARG_QT)
    set(support tessarine_test_support_qt)
  endif()
  target_link_libraries(${name} PRIVATE tessarine_test_random tessarine_test_hooks ${ARG_LIBS} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  # CTest's resource lock orders one run's tests; the share orders runs.
  if("kernel-caches" IN_LIST ARG_RESOURCE_LOCK)
    target_link_libraries(${name} PRIVATE tessarine_test_kernel_caches)
  endif()
  tessarine_test_options(${name})
  target_precompile_headers(${name} REUSE_FROM ${support})
  # Test files share most of their headers and templates, which take most of
  # a unit's time: compiled sixteen to a unit they build in a fraction of it.
  # Names at file scope must therefore differ between the test files of one
  # executable.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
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
      if(ARG_QT AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
        set_property(TEST ${name}.shard${shard} APPEND PROPERTY ENVIRONMENT
          "ASAN_OPTIONS=fast_unwind_on_malloc=0"
          "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/qt_dbus_leaks.supp")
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
