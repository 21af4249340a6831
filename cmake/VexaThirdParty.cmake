# Third-party code comes from Debian packages, never vendored.
#   vexa::cli11  vexa::json                header-only libraries
#   vexa::asio                             Asio, its compiled part built once
#   vexa::gtest  vexa::gtest_main  vexa::gmock
#
# The mingw build must never see /usr/include (glibc headers would leak in), so the
# wanted header folders are exposed through a folder of symlinks in the build tree.
set(_tp ${CMAKE_BINARY_DIR}/_thirdparty/include)
file(MAKE_DIRECTORY ${_tp})
foreach(entry CLI nlohmann asio asio.hpp)
  if(EXISTS /usr/include/${entry} AND NOT EXISTS ${_tp}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${_tp}/${entry} SYMBOLIC)
  endif()
endforeach()

add_library(vexa_cli11 INTERFACE)
target_include_directories(vexa_cli11 SYSTEM INTERFACE ${_tp})
add_library(vexa::cli11 ALIAS vexa_cli11)

add_library(vexa_json INTERFACE)
target_include_directories(vexa_json SYSTEM INTERFACE ${_tp})
add_library(vexa::json ALIAS vexa_json)

# Asio is compiled once per build (common/third_party/asio_impl.cpp, the documented
# separate-compilation mode); every other file includes only its declarations. Asio
# picks its handler allocator (aligned_alloc or operator new) per source file from the
# headers included before it; one choice for every file keeps allocation and release
# matched across a program.
add_library(vexa_asio STATIC ${PROJECT_SOURCE_DIR}/common/third_party/asio_impl.cpp)
target_include_directories(vexa_asio SYSTEM PUBLIC ${_tp})
target_compile_definitions(vexa_asio PUBLIC
  ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_SEPARATE_COMPILATION
  ASIO_DISABLE_PIPE)  # no pipes here; on Windows they would pull in bcrypt.dll
if(VEXA_WINDOWS)
  # AcceptEx and GetAcceptExSockaddrs come from Winsock's extension pointers, not from an
  # import of mswsock.dll (see the file).
  target_sources(vexa_asio PRIVATE ${PROJECT_SOURCE_DIR}/common/third_party/winsock_extensions_win.cpp)
  target_link_libraries(vexa_asio PUBLIC ws2_32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(vexa_asio PUBLIC Threads::Threads)
endif()
add_library(vexa::asio ALIAS vexa_asio)

if(NOT VEXA_FUZZ)
  if(VEXA_WINDOWS)
    # Cross-build GoogleTest from Debian's source package.
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
    # The framework is no hot path of any test: -Og halves its compile time.
    foreach(_gt gtest gtest_main gmock gmock_main)
      target_compile_options(${_gt} PRIVATE -Og)
    endforeach()
    add_library(vexa::gtest ALIAS gtest)
    add_library(vexa::gtest_main ALIAS gtest_main)
    add_library(vexa::gmock ALIAS gmock)
  else()
    find_package(GTest REQUIRED)
    add_library(vexa::gtest ALIAS GTest::gtest)
    add_library(vexa::gtest_main ALIAS GTest::gtest_main)
    add_library(vexa::gmock ALIAS GTest::gmock)
  endif()
endif()
