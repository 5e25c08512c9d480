# Linux stand-in for the virtual null-modem driver: the per-user pair registry, its setup utility and
# the serial port base that opens a pair's B side on a pseudo-terminal.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(orv_pair_registry STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pair_registry.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pair_registry.h)
  target_include_directories(orv_pair_registry PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_features(orv_pair_registry PUBLIC cxx_std_20)
  target_link_libraries(orv_pair_registry PUBLIC orv_base orv_posix_files)
  orv_warnings(orv_pair_registry)

  # The pair keeper that holds every pair's pseudo-terminal (its program is built with setupc), and a
  # tunnel's side of it.
  add_library(orv_pair_keeper_lib STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pair_keeper.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pair_keeper.h
    ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pair_keeper_client.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pair_keeper_client.h)
  target_link_libraries(orv_pair_keeper_lib PUBLIC orv_pair_registry orv_spawn_os orv_c0c_registry_os)
  orv_warnings(orv_pair_keeper_lib)

  # The serial port base behind the port object (the header lives in serial/).
  find_package(Threads REQUIRED)
  add_library(orv_serial_port STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pty_pair_port.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pty_pair_port.h
    ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pty_line_settings.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_emulation/pty_line_settings.h)
  target_include_directories(orv_serial_port PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(orv_serial_port PUBLIC orv_base orv_pair_registry orv_pair_keeper_lib Threads::Threads)
  orv_warnings(orv_serial_port)
endif()
