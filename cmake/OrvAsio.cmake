# Standalone Asio (header-only, Debian libasio-dev) as the interface target `orv_asio`.
# Include this file from any folder that needs it; the target is made once.
include_guard(GLOBAL)

find_path(ORV_ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

add_library(orv_asio INTERFACE)
target_compile_definitions(orv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

if(CMAKE_CROSSCOMPILING)
  # The host's /usr/include must not reach a cross compiler; expose Asio alone through links.
  set(_orv_asio_dir ${CMAKE_BINARY_DIR}/_asio_include)
  file(MAKE_DIRECTORY ${_orv_asio_dir})
  file(CREATE_LINK ${ORV_ASIO_INCLUDE_DIR}/asio.hpp ${_orv_asio_dir}/asio.hpp SYMBOLIC)
  file(CREATE_LINK ${ORV_ASIO_INCLUDE_DIR}/asio ${_orv_asio_dir}/asio SYMBOLIC)
  target_include_directories(orv_asio SYSTEM INTERFACE ${_orv_asio_dir})
elseif(NOT ORV_ASIO_INCLUDE_DIR STREQUAL "/usr/include")
  target_include_directories(orv_asio SYSTEM INTERFACE ${ORV_ASIO_INCLUDE_DIR})
endif()

# Asio orders handler memory with fences, which ThreadSanitizer does not model (GCC warns of it); every
# hand-over between our threads also passes a mutex, which it does see.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  target_compile_options(orv_asio INTERFACE -Wno-tsan)
endif()

if(WIN32)
  target_compile_definitions(orv_asio INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN)
  target_link_libraries(orv_asio INTERFACE ws2_32 mswsock)
endif()
