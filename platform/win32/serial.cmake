# The serial port base behind the port object on Windows (the header of the interface lives in serial/).
find_package(Threads REQUIRED)
add_library(orv_serial_port STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serial_port_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/serial_port_win32.h)
target_include_directories(orv_serial_port PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(orv_serial_port PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(orv_serial_port PUBLIC orv_base Threads::Threads)
orv_warnings(orv_serial_port)
