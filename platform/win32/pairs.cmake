# Port pairs on Windows: SetupAPI, the registry, the shell with elevation, pipes and processes, and
# pairinst's manifest.
add_library(orv_c0c_registry_os STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_win32.cpp)
target_link_libraries(orv_c0c_registry_os PUBLIC orv_c0c_common PRIVATE advapi32)
orv_warnings(orv_c0c_registry_os)

# What pairinst needs of the OS: the registry, running the setup utility through a pipe and creating its
# output file.
add_library(orv_pairinst_os STATIC
  ${CMAKE_CURRENT_LIST_DIR}/captured_run_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/output_file_win32.cpp)
target_link_libraries(orv_pairinst_os PUBLIC orv_c0c_registry_os)
orv_warnings(orv_pairinst_os)

# What the tunnel manager's pair handling needs of the OS.
add_library(orv_pairs_os STATIC ${CMAKE_CURRENT_LIST_DIR}/pair_services_win32.cpp)
target_link_libraries(orv_pairs_os PUBLIC orv_pairs orv_c0c_registry_os PRIVATE setupapi advapi32 shell32 user32)
orv_warnings(orv_pairs_os)

# pairinst always runs elevated: its manifest asks for administrator rights. The identity's
# architecture follows the build, since Windows refuses a manifest that names another one.
enable_language(RC)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ORV_PAIRINST_ARCH "amd64")
else()
  set(ORV_PAIRINST_ARCH "X86")
endif()
set(ORV_PAIRINST_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/pairinst.exe.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pairinst.manifest.in ${ORV_PAIRINST_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pairinst.rc.in ${CMAKE_CURRENT_BINARY_DIR}/pairinst.rc @ONLY)
add_library(orv_pairinst_manifest OBJECT ${CMAKE_CURRENT_BINARY_DIR}/pairinst.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/pairinst.rc PROPERTIES OBJECT_DEPENDS ${ORV_PAIRINST_MANIFEST})
