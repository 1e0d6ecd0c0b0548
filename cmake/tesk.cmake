# Helpers shared by every package's CMakeLists.txt.

# GCC 12 raises false -Wrestrict warnings on std::string at -O2 and above.
set(TESK_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-restrict)
if(TESK_WERROR)
  list(APPEND TESK_WARNINGS -Werror)
endif()

# Test programs compile at -O1 in Release: the optimiser still sees enough to
# raise its warnings, at a fraction of -O3's compile time.
set(TESK_TEST_OPTIONS $<$<CONFIG:Release>:-O1>)

if(TESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# How long ctest lets one test program run before it ends it as failed:
# several times the slowest program's run on a loaded machine (a shard of
# the cli tests, some 8 minutes), well under CI's time for the whole run,
# so that a test that hangs fails its program, named, and the rest of the
# suite runs. Faults a test guards against with a watchdog
# (internal/testing/watchdog.hpp) still end there, much sooner.
set(TESK_TEST_TIMEOUT 1800)

# tesk_package(NAME name [AUTO] SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# makes the static library tesk_<name> from SOURCES, links DEPS publicly,
# and one test binary tesk_<name>_test from TESTS, labelled with the
# package name so that `ctest -L <name>` runs just this package. With AUTO
# the folder's *.cpp files are the sources and its *_test.cpp the tests.
#
# A package's test support (fixtures, fakes, samples) is testing.hpp and
# testing.cpp in its folder: they make tesk_<name>_testing (header-only when
# there is no testing.cpp), which links the package, TEST_DEPS and
# GoogleTest, and which the package's own tests link. Tests and benchmarks
# of other packages link it by name (TEST_DEPS tesk_sign_testing); no CMake
# file lists another package's sources. It is built only with the tests or
# the benchmarks, and programs never link it.
function(tesk_package)
  cmake_parse_arguments(P "AUTO" "NAME;SHARDS" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib tesk_${P_NAME})
  set(support_cpp ${CMAKE_CURRENT_SOURCE_DIR}/testing.cpp)
  if(P_AUTO)
    file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB test_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    file(GLOB fuzz_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    list(REMOVE_ITEM all_cpp ${test_cpp} ${fuzz_cpp} ${support_cpp} "")
    list(APPEND P_SOURCES ${all_cpp})
    list(APPEND P_TESTS ${test_cpp})
  endif()
  add_library(${lib} STATIC ${P_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${TESK_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${P_DEPS})
  set(support "")
  if((TESK_TESTS OR TESK_BENCH) AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing.hpp)
    set(support ${lib}_testing)
    if(EXISTS ${support_cpp})
      add_library(${support} STATIC ${support_cpp})
      target_compile_options(${support} PRIVATE ${TESK_WARNINGS})
      target_link_libraries(${support} PUBLIC ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock)
      target_compile_definitions(${support} PRIVATE
        TESK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
        TESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        TESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    else()
      add_library(${support} INTERFACE)
      target_link_libraries(${support} INTERFACE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock)
    endif()
  endif()
  if(TESK_TESTS AND P_TESTS)
    set(test tesk_${P_NAME}_test)
    add_executable(${test} ${P_TESTS})
    target_compile_options(${test} PRIVATE ${TESK_WARNINGS} ${TESK_TEST_OPTIONS})
    target_link_libraries(${test} PRIVATE ${lib} ${support} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test} PRIVATE
      TESK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      TESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(sanitizers "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
    # Each test program writes GoogleTest's report of its cases in
    # test-reports/<test>.xml: ctest sees one test per program, and
    # scripts/test reads there the cases skipped inside one.
    set(reports ${PROJECT_BINARY_DIR}/test-reports)
    if(P_SHARDS)
      math(EXPR last "${P_SHARDS} - 1")
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        add_test(NAME ${P_NAME}_${n} COMMAND ${test})
        set_tests_properties(${P_NAME}_${n} PROPERTIES LABELS ${P_NAME} TIMEOUT ${TESK_TEST_TIMEOUT}
          ENVIRONMENT "${sanitizers};GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${i};GTEST_OUTPUT=xml:${reports}/${P_NAME}_${n}.xml")
      endforeach()
    else()
      add_test(NAME ${P_NAME} COMMAND ${test})
      set_tests_properties(${P_NAME} PROPERTIES LABELS ${P_NAME} TIMEOUT ${TESK_TEST_TIMEOUT}
        ENVIRONMENT "${sanitizers};GTEST_OUTPUT=xml:${reports}/${P_NAME}.xml")
    endif()
  endif()
endfunction()

# Fuzz targets. Every reader of outside input has one: <name>_fuzz.cpp in
# its package's folder defines LLVMFuzzerTestOneInput, and the package's
# CMakeLists.txt declares it with one call,
#
#   tesk_fuzz_target(<package> <name> [DEPS <library>...])
#
# with a small corpus of inputs (files of any name) in the package's
# testdata/fuzz/<name>/. DEPS are libraries the target needs beyond
# tesk_<package>.
#
# In the ordinary build (GCC, TESK_TESTS on) the call makes
# tesk_<package>_<name>_replay, which feeds every file of the corpus to
# LLVMFuzzerTestOneInput (cmake/fuzz_replay.cpp), and registers it as the
# test <package>_fuzz_<name>, labelled <package>: CI runs each corpus as a
# regression test under the sanitizers, without libFuzzer. An empty or
# missing corpus fails that test.
#
# With TESK_FUZZ on and clang, every library of the tree is instrumented
# for coverage (so that the fuzzer sees the readers a target calls in other
# packages too) and the call makes the libFuzzer binary
# tesk_<package>_<name>_fuzz instead. `scripts/fuzz <seconds>` builds them
# all in build/fuzz with Debian's clang 16 and runs each on its corpus;
# by hand:
#   CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DTESK_FUZZ=ON -DTESK_SANITIZE=ON \
#     -DTESK_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   ninja -C build/fuzz tesk_<package>_<name>_fuzz
#   build/fuzz/internal/<package>/tesk_<package>_<name>_fuzz -max_total_time=300 CORPUS_DIR
# Debian's clang 16 (clang-16, libclang-rt-16-dev) compiles the tree against
# libstdc++ 12 once told that its concepts are complete enough for <expected>.
option(TESK_FUZZ "Build the libFuzzer targets with clang, every library instrumented" OFF)
set(TESK_FUZZING OFF)
if(TESK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TESK_FUZZING ON)
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-unknown-warning-option
                      -Wno-error=overlength-strings -fsanitize=fuzzer-no-link)
endif()

function(tesk_fuzz_target package name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  if(TESK_FUZZING)
    set(target tesk_${package}_${name}_fuzz)
    add_executable(${target} ${source})
    target_compile_options(${target} PRIVATE ${TESK_WARNINGS} -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE tesk_${package} ${F_DEPS})
  elseif(TESK_TESTS)
    set(target tesk_${package}_${name}_replay)
    add_executable(${target} ${source} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    target_compile_options(${target} PRIVATE ${TESK_WARNINGS})
    target_link_libraries(${target} PRIVATE tesk_${package} ${F_DEPS})
    add_test(NAME ${package}_fuzz_${name} COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
    set_tests_properties(${package}_fuzz_${name} PROPERTIES LABELS ${package} TIMEOUT ${TESK_TEST_TIMEOUT}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# tesk_embed(OUT var NAME file.cpp HEADER h NAMESPACE ns SYMBOL s KIND k
#            COMMENT text FILES ...) generates <build>/<file.cpp>, which
# defines SYMBOL (declared in HEADER) from FILES (relative to the package's
# folder) through scripts/embed-files.cmake, and sets var to its path.
function(tesk_embed)
  cmake_parse_arguments(E "" "OUT;NAME;HEADER;NAMESPACE;SYMBOL;KIND;COMMENT" "FILES" ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME})
  list(TRANSFORM E_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND}
            -DOUT=${generated}
            -DHEADER=${E_HEADER}
            -DNAMESPACE=${E_NAMESPACE}
            -DSYMBOL=${E_SYMBOL}
            -DKIND=${E_KIND}
            -DBASE=${CMAKE_CURRENT_SOURCE_DIR}
            "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/scripts/embed-files.cmake
    DEPENDS ${paths} ${PROJECT_SOURCE_DIR}/scripts/embed-files.cmake
    COMMENT "${E_COMMENT}"
    VERBATIM)
  set(${E_OUT} ${generated} PARENT_SCOPE)
endfunction()
