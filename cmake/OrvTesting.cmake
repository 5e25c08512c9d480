# GoogleTest is built from Debian's sources so that sanitizer and MinGW builds instrument it too.
set(ORV_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${ORV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)

include(GoogleTest)

# The Python that runs the end-to-end tests: the distribution's, which has pyserial (the interpreter first
# on PATH may be another one without it).
find_program(ORV_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORV_SYSTEM_PYTHON3)
  find_program(ORV_SYSTEM_PYTHON3 NAMES python3)
endif()

# orv_add_test(<name> LABELS <labels...> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>])
# Natively every test case is its own ctest entry; cross builds run each binary once under the emulator.
function(orv_add_test name)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  orv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS};windows" TIMEOUT 300)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
