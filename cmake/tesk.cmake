# Helpers shared by every package's CMakeLists.txt.

# GCC 12 raises false -Wrestrict warnings on std::string at -O2 and above.
set(TESK_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-restrict)

if(TESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tesk_package(NAME name [AUTO] SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# makes the static library tesk_<name> from SOURCES, links DEPS publicly,
# and one test binary tesk_<name>_test from TESTS, labelled with the
# package name so that `ctest -L <name>` runs just this package. With AUTO
# the folder's *.cpp files are the sources and its *_test.cpp the tests.
function(tesk_package)
  cmake_parse_arguments(P "AUTO" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(P_AUTO)
    file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB test_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    file(GLOB fuzz_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    list(REMOVE_ITEM all_cpp ${test_cpp} ${fuzz_cpp} "")
    list(APPEND P_SOURCES ${all_cpp})
    list(APPEND P_TESTS ${test_cpp})
  endif()
  set(lib tesk_${P_NAME})
  add_library(${lib} STATIC ${P_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${TESK_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${P_DEPS})
  if(TESK_TESTS AND P_TESTS)
    set(test tesk_${P_NAME}_test)
    add_executable(${test} ${P_TESTS})
    target_compile_options(${test} PRIVATE ${TESK_WARNINGS})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test} PRIVATE
      TESK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      TESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${P_NAME} COMMAND ${test})
    set_tests_properties(${P_NAME} PROPERTIES LABELS ${P_NAME}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()
