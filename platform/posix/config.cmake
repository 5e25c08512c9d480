# The settings file's OS side on POSIX systems: the XDG configuration folder, our own INI reader and
# writer (atomic replace), and tunnel-key protection with libsodium.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Whole-file reads and crash-safe whole-file writes, for any per-user file.
add_library(orv_posix_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp ${CMAKE_CURRENT_LIST_DIR}/atomic_file.h)
target_include_directories(orv_posix_files PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_features(orv_posix_files PUBLIC cxx_std_20)
orv_warnings(orv_posix_files)

add_library(orv_platform_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ini_file_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ini_text.cpp ${CMAKE_CURRENT_LIST_DIR}/ini_text.h
  ${CMAKE_CURRENT_LIST_DIR}/key_protector_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_lock_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/special_folder_posix.cpp)
target_link_libraries(orv_platform_config PUBLIC orv_core orv_posix_files PRIVATE PkgConfig::SODIUM)
orv_warnings(orv_platform_config)
