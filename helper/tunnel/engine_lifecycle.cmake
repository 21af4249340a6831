# The tunnel engine's lifecycle (included by this folder's CMakeLists.txt). The decisions
# build everywhere; the system's tunnel (driver, engine library, tunnel networking) in the
# native and Windows builds.
if(NOT VEXA_FUZZ)
  add_library(vexa_engine_lifecycle STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_lifecycle.cpp)
  target_include_directories(vexa_engine_lifecycle PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vexa_engine_lifecycle PUBLIC vexa::common vexa_helper_log vexa_helper_time vexa_engine_proto)

  add_library(vexa_engine_lifecycle_system STATIC ${CMAKE_CURRENT_LIST_DIR}/system_tunnel.cpp)
  if(VEXA_WINDOWS)
    target_sources(vexa_engine_lifecycle_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine_lifecycle_driver_win.cpp)
  else()
    target_sources(vexa_engine_lifecycle_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine_lifecycle_driver_linux.cpp)
  endif()
  target_link_libraries(vexa_engine_lifecycle_system PUBLIC
    vexa_engine_lifecycle vexa_engine vexa_helper_tunnel_system vexa_helper_log)
endif()
