# Where the tunnels find a pair on Linux: the pair registry and the registry stand-in.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(orv_tunnels_os STATIC ${CMAKE_CURRENT_LIST_DIR}/pair_place_posix.cpp)
  target_link_libraries(orv_tunnels_os PUBLIC orv_pairs_os orv_pair_registry orv_c0c_registry_os)
  orv_warnings(orv_tunnels_os)
endif()
