# Port pairs on Linux: the pair tools' OS side over our own pair registry, the registry stand-in and
# starting programs directly (no shell, no elevation).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(orv_c0c_registry_os STATIC
    ${CMAKE_CURRENT_LIST_DIR}/registry_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/registry_standin.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/registry_standin.h)
  target_link_libraries(orv_c0c_registry_os PUBLIC orv_c0c_common)
  orv_warnings(orv_c0c_registry_os)

  add_library(orv_spawn_os STATIC ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp ${CMAKE_CURRENT_LIST_DIR}/spawn.h)
  target_link_libraries(orv_spawn_os PUBLIC orv_c0c_common)
  orv_warnings(orv_spawn_os)

  # What pairinst needs of the OS: the registry, running the setup utility through a pipe and creating
  # its output file.
  add_library(orv_pairinst_os STATIC
    ${CMAKE_CURRENT_LIST_DIR}/captured_run_posix.cpp ${CMAKE_CURRENT_LIST_DIR}/output_file_posix.cpp)
  target_link_libraries(orv_pairinst_os PUBLIC orv_c0c_registry_os orv_spawn_os)
  orv_warnings(orv_pairinst_os)

  # What the tunnel manager's pair handling needs of the OS.
  add_library(orv_pairs_os STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pair_services_posix.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_services_posix.h)
  target_link_libraries(orv_pairs_os PUBLIC orv_pairs orv_c0c_registry_os orv_spawn_os orv_pair_registry)
  orv_warnings(orv_pairs_os)
endif()
