# Platform switches shared by every area.
#   VEXA_WINDOWS   the mingw-w64 build of the shipped programs (tests run under Wine)
#   VEXA_NATIVE    the Linux build of portable code (unit, e2e, benchmarks)
#   VEXA_DIST_DIR  the install folder of the Windows build
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VEXA_WINDOWS ON)
  set(VEXA_NATIVE OFF)
else()
  set(VEXA_WINDOWS OFF)
  set(VEXA_NATIVE ON)
endif()

set(VEXA_DIST_DIR ${CMAKE_BINARY_DIR}/dist)

if(VEXA_WINDOWS)
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                          _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000)
  add_compile_options(-Wall -Wextra -Wno-cast-function-type -Wno-missing-field-initializers)
else()
  add_compile_options(-Wall -Wextra)
  if(VEXA_SANITIZE AND NOT VEXA_FUZZ)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# Puts a shipped program or library into the install folder.
function(vexa_ship target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${VEXA_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${VEXA_DIST_DIR})
  if(VEXA_WINDOWS)
    # DLLs carry no "lib" prefix on Windows.
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
  set_property(GLOBAL APPEND PROPERTY VEXA_SHIPPED_TARGETS ${target})
endfunction()

# vexa_light_optimization(<target>...): targets on no hot path whose header-only
# libraries dominate the build (CLI11 command lines, nlohmann-json, the development
# SOCKS5 server's coroutines). With -O2 (and, natively, the sanitizers) their templates
# cost more CPU than the rest of the program (a one-line CLI11 program takes over a
# minute), so every preset compiles them at -Og: parsing a command line once at start,
# or a stand-in's test traffic, gains nothing from -O2. The engine itself is not among them.
function(vexa_light_optimization)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -Og)
  endforeach()
endfunction()
