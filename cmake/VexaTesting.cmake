# Test registration. Every test carries a label naming its tier:
#   unit  native GoogleTest binaries (decisions, parsers, codecs, state machines)
#   win   Windows GoogleTest binaries and scenarios run under Wine
#   e2e   end-to-end scenarios (Wine and Linux network namespaces)
#   fuzz  short libFuzzer runs
include(GoogleTest)

# Test code builds for short build times. The code under test lives in the libraries and
# keeps the preset's optimisation and sanitizers; test bodies, fixtures and harnesses
# only drive it, so they are compiled at -Og (about a third of the -O2 time with the
# sanitizers) and share one precompiled header for GoogleTest and GoogleMock.
set(VEXA_TEST_CODE_OPTIONS -Og)
if(NOT VEXA_FUZZ)
  add_library(vexa_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
  target_link_libraries(vexa_test_pch PRIVATE vexa::gmock vexa::gtest)
  target_compile_options(vexa_test_pch PRIVATE ${VEXA_TEST_CODE_OPTIONS} -Winvalid-pch)
  target_precompile_headers(vexa_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.h)
endif()

# vexa_test_code(<target>): the build rules of test code for a target that holds only
# test code (a test program, or a fixture or harness library of tests).
function(vexa_test_code target)
  target_compile_options(${target} PRIVATE ${VEXA_TEST_CODE_OPTIONS} -Winvalid-pch)
  target_precompile_headers(${target} REUSE_FROM vexa_test_pch)
endfunction()

# vexa_native_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest binary built and run only by the native preset.
function(vexa_native_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VEXA_NATIVE OR VEXA_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vexa::gmock vexa::gtest_main)
  vexa_test_code(${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}")
endfunction()

# The machine-wide state of the shared Wine prefix (the single-instance mutex, the user's
# proxy settings, the product's service) is one resource: tests that touch any of it hold
# one lock. (gtest_discover_tests cannot carry a list of locks to the discovered tests.)
set(VEXA_WINE_MACHINE_LOCKS vexaapp_instance user_proxy_registry helper_service wine_machine)
function(vexa_resource_lock out locks)
  set(result "")
  foreach(lock IN LISTS locks)
    if(lock IN_LIST VEXA_WINE_MACHINE_LOCKS)
      set(lock wine_machine)
    endif()
    if(result AND NOT result STREQUAL lock)
      message(FATAL_ERROR "a test can hold only one resource lock; got: ${locks}")
    endif()
    set(result ${lock})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vexa_win_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [RUN_ALONE])
# A GoogleTest binary built by the windows preset and run under Wine. Tests that touch
# machine-wide state of the prefix (services, a named mutex, HKLM keys) name it in
# RESOURCE_LOCK so that CTest never runs two of them at once. RUN_ALONE runs each test
# with no other test beside it: for tests that start and stop services through the
# prefix's service manager, during which a Wine program started beside them has been
# seen to end at once with no output.
# Its entry is tests/support/win_test_main.cpp, which ends the process past Wine's exit().
if(VEXA_WINDOWS AND NOT VEXA_FUZZ)
  add_library(vexa_win_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/win_test_main.cpp)
  target_link_libraries(vexa_win_test_main PUBLIC vexa::gmock vexa::gtest)
  vexa_test_code(vexa_win_test_main)
endif()
function(vexa_win_test name)
  cmake_parse_arguments(T "RUN_ALONE" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT VEXA_WINDOWS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vexa_win_test_main)
  vexa_test_code(${name})
  if(NOT T_LABELS)
    set(T_LABELS win)
  endif()
  set(props LABELS "${T_LABELS}")
  if(T_RESOURCE_LOCK)
    vexa_resource_lock(lock "${T_RESOURCE_LOCK}")
    list(APPEND props RESOURCE_LOCK "${lock}")
  endif()
  if(T_RUN_ALONE)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# vexa_fuzz_target(<name> SOURCES ... [LIBS ...] [SECONDS n])
# A libFuzzer binary built by the fuzz preset; CTest gives it a short bounded run.
if(VEXA_FUZZ AND NOT TARGET vexa_fuzzers)
  add_custom_target(vexa_fuzzers)
endif()
function(vexa_fuzz_target name)
  cmake_parse_arguments(T "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VEXA_FUZZ)
    return()
  endif()
  if(NOT T_SECONDS)
    set(T_SECONDS 20)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  add_dependencies(vexa_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${T_SECONDS} -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# Libraries that fuzz targets use must be compiled with the fuzzer's coverage flags.
if(VEXA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
endif()
