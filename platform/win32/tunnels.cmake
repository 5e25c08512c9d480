# Where the tunnels find a pair on Windows: com0com's own names.
add_library(orv_tunnels_os STATIC ${CMAKE_CURRENT_LIST_DIR}/pair_place_win32.cpp)
target_link_libraries(orv_tunnels_os PUBLIC orv_pairs_os)
orv_warnings(orv_tunnels_os)
