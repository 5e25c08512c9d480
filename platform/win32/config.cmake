# The settings file's OS side on Windows: the roaming application-data folder, the profile (INI)
# functions and tunnel-key protection with DPAPI.
add_library(orv_platform_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ini_file_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_protector_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_lock_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/special_folder_win32.cpp)
target_compile_definitions(orv_platform_config PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(orv_platform_config PUBLIC orv_core PRIVATE crypt32 shell32)
orv_warnings(orv_platform_config)
