# The tunnel engine's lifecycle (kept by the engine's owners; included by this folder's
# CMakeLists.txt). The decisions build everywhere; the bindings per platform.
if(NOT VEXA_FUZZ)
  add_library(vexa_engine_lifecycle STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_lifecycle.cpp)
  target_include_directories(vexa_engine_lifecycle PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vexa_engine_lifecycle PUBLIC vexa::common)
endif()
