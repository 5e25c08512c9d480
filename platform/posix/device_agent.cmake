# The device agent's serial port: termios on a real tty (the interface lives in device-agent/).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(orv_line_port STATIC
    ${CMAKE_CURRENT_LIST_DIR}/line_port_posix.cpp ${CMAKE_CURRENT_LIST_DIR}/line_port_posix.h
    ${PROJECT_SOURCE_DIR}/device-agent/line_port.h)
  target_include_directories(orv_line_port PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(orv_line_port PUBLIC orv_base)
  orv_warnings(orv_line_port)
endif()
