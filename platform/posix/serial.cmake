# Linux stand-in for the virtual null-modem driver: the per-user pair registry, its setup utility and
# the serial port base that opens a pair's B side on a pseudo-terminal.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(orv_pair_registry STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pair_registry.cpp ${CMAKE_CURRENT_LIST_DIR}/pair_registry.h)
  target_include_directories(orv_pair_registry PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_features(orv_pair_registry PUBLIC cxx_std_20)
  orv_warnings(orv_pair_registry)
endif()
