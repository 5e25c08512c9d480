# One check of a Linux desktop file as the package installs it (cmake -P), chosen by CHECK:
#   desktop    FILE with desktop-file-validate (TOOL): nothing to say, not even a hint
#   metainfo   FILE with appstreamcli (TOOL) validate --no-net --strict, alone and in a tree under WORK_DIR with
#              the desktop entry DESKTOP that it launches; VERSION is its release
#   man        the page FILE, compressed by gzip -9n: man (TOOL) --warnings silent as lintian runs it, its
#              whatis entry (LEXGROG) names PROGRAM, and --version and --help are documented
#   unit       the user unit FILE (a system unit with SCOPE=system) with systemd-analyze (TOOL) verify, its
#              ExecStart (INSTALLED, then any arguments) pointed at the built program (BUILT) in a copy under
#              WORK_DIR; MANPATH finds its Documentation= page
#   icons      the PNG of each of SIZES (comma-separated) under DIR/<N>x<N>/apps/APP_ID.png is N by N
#   changelog  FILE's newest entry (dpkg-parsechangelog, TOOL) is VERSION of package orvalis-tunnel, and
#              GZ is its gzip -9n copy
cmake_minimum_required(VERSION 3.25)

function(fail text)
  message(FATAL_ERROR "${CHECK}: ${text}")
endfunction()

# A missing tool fails the check rather than skipping it: the setup script installs every one.
function(require_tool path name package)
  if(NOT path OR NOT EXISTS "${path}")
    fail("${name} is not installed (Debian package ${package}; scripts/setup installs it)")
  endif()
endfunction()

# gzip -9n keeps no name or time stamp: the header's flags and modification time are zero, then "best".
function(require_gzip_n path)
  file(READ "${path}" head LIMIT 9 HEX)
  if(NOT head STREQUAL "1f8b08000000000002")
    fail("${path} is not compressed with gzip -9n (header ${head})")
  endif()
endfunction()

function(require_file path)
  if(NOT EXISTS "${path}")
    fail("${path} is missing; build the target orv_linux_desktop_files first")
  endif()
endfunction()

# Runs the command; fails unless it exits with 0 and, with QUIET, prints nothing at all.
function(run_tool)
  cmake_parse_arguments(ARG "QUIET" "OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JOIN " " shown ${ARG_COMMAND})
  if(NOT code STREQUAL "0")
    fail("`${shown}` failed (${code}):\n${out}${err}")
  endif()
  if(ARG_QUIET AND NOT "${out}${err}" STREQUAL "")
    fail("`${shown}` reported:\n${out}${err}")
  endif()
  if(ARG_OUTPUT)
    set(${ARG_OUTPUT} "${out}" PARENT_SCOPE)
    message(STATUS "${shown}: passed")
  else()
    message(STATUS "${shown}: passed\n${out}${err}")
  endif()
endfunction()

if(CHECK STREQUAL "desktop")
  require_tool("${TOOL}" desktop-file-validate desktop-file-utils)
  require_file("${FILE}")
  run_tool(QUIET COMMAND ${TOOL} ${FILE})

elseif(CHECK STREQUAL "metainfo")
  require_tool("${TOOL}" appstreamcli appstream)
  require_file("${FILE}")
  require_file("${DESKTOP}")
  run_tool(COMMAND ${TOOL} validate --no-net --strict ${FILE})
  # As installed beside the desktop entry, so that its launchable is found.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(COPY "${FILE}" DESTINATION "${WORK_DIR}/usr/share/metainfo")
  file(COPY "${DESKTOP}" DESTINATION "${WORK_DIR}/usr/share/applications")
  run_tool(COMMAND ${TOOL} validate-tree --no-net --strict ${WORK_DIR})
  file(READ "${FILE}" text)
  string(FIND "${text}" "<release version=\"${VERSION}\"" at)
  if(at LESS 0)
    fail("${FILE} has no release ${VERSION}")
  endif()

elseif(CHECK STREQUAL "man")
  require_tool("${TOOL}" man man-db)
  require_tool("${LEXGROG}" lexgrog man-db)
  require_file("${FILE}")
  require_gzip_n("${FILE}")
  # lintian's own invocation: any warning of man or groff is a finding.
  set(ENV{LC_ALL} C.UTF-8)
  set(ENV{MANROFFSEQ} "")
  set(ENV{MANWIDTH} 80)
  execute_process(COMMAND ${TOOL} --warnings -E UTF-8 -l -Tutf8 -Z ${FILE}
                  RESULT_VARIABLE code OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT code STREQUAL "0" OR NOT err STREQUAL "")
    fail("man --warnings on ${FILE} (exit ${code}):\n${err}")
  endif()
  run_tool(COMMAND ${LEXGROG} ${FILE} OUTPUT whatis)
  if(NOT whatis MATCHES ": \"${PROGRAM} - [^\"]+\"")
    fail("the NAME section of ${FILE} does not read \"${PROGRAM} - <what it does>\": ${whatis}")
  endif()
  set(ENV{MANPAGER} cat)
  set(ENV{PAGER} cat)
  unset(ENV{MAN_KEEP_FORMATTING})
  run_tool(COMMAND ${TOOL} -l ${FILE} OUTPUT page)
  # groff may print a typographic hyphen or minus sign for the page's \-.
  string(REPLACE "−" "-" page "${page}")
  string(REPLACE "‐" "-" page "${page}")
  foreach(option --version --help)
    string(FIND "${page}" "${option}" at)
    if(at LESS 0)
      fail("${FILE} does not document ${option}")
    endif()
  endforeach()

elseif(CHECK STREQUAL "unit")
  require_tool("${TOOL}" systemd-analyze systemd)
  require_file("${FILE}")
  if(NOT EXISTS "${BUILT}")
    fail("${BUILT} is missing; build the program first")
  endif()
  file(READ "${FILE}" unit)
  string(REGEX MATCH "\nExecStart=${INSTALLED}( [^\n]*)?\n" start "${unit}")
  if(NOT start)
    fail("${FILE} does not start ${INSTALLED}")
  endif()
  # The installed program is not there before the package is installed; the built one stands in.
  string(REPLACE "${start}" "\nExecStart=${BUILT}${CMAKE_MATCH_1}\n" unit "${unit}")
  get_filename_component(name "${FILE}" NAME)
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}/unit" "${WORK_DIR}/runtime")
  file(CHMOD "${WORK_DIR}/runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${WORK_DIR}/unit/${name}" "${unit}")
  set(ENV{MANPATH} "${MANPATH}")
  if(SCOPE STREQUAL "system")
    run_tool(QUIET COMMAND ${TOOL} verify "${WORK_DIR}/unit/${name}")
  else()
    # A user manager's checks want a runtime folder; this one is the test's own.
    set(ENV{XDG_RUNTIME_DIR} "${WORK_DIR}/runtime")
    run_tool(QUIET COMMAND ${TOOL} --user verify "${WORK_DIR}/unit/${name}")
  endif()

elseif(CHECK STREQUAL "icons")
  string(REPLACE "," ";" sizes "${SIZES}")
  foreach(size IN LISTS sizes)
    set(png "${DIR}/${size}x${size}/apps/${APP_ID}.png")
    require_file("${png}")
    # The signature, then the IHDR chunk: width and height as 4-byte big-endian numbers.
    file(READ "${png}" head LIMIT 24 HEX)
    string(SUBSTRING "${head}" 0 16 signature)
    string(SUBSTRING "${head}" 24 8 chunk)
    string(SUBSTRING "${head}" 32 8 width)
    string(SUBSTRING "${head}" 40 8 height)
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT chunk STREQUAL "49484452")
      fail("${png} is not a PNG file")
    endif()
    math(EXPR width "0x${width}")
    math(EXPR height "0x${height}")
    if(NOT width EQUAL size OR NOT height EQUAL size)
      fail("${png} is ${width}x${height}, not ${size}x${size}")
    endif()
    message(STATUS "${png}: ${width}x${height}")
  endforeach()

elseif(CHECK STREQUAL "changelog")
  require_tool("${TOOL}" dpkg-parsechangelog dpkg-dev)
  require_file("${FILE}")
  require_file("${GZ}")
  foreach(field Source Version)
    run_tool(COMMAND ${TOOL} -l ${FILE} -S ${field} OUTPUT value)
    string(STRIP "${value}" ${field})
  endforeach()
  if(NOT Source STREQUAL "orvalis-tunnel" OR NOT Version STREQUAL "${VERSION}")
    fail("the newest entry of ${FILE} is ${Source} ${Version}, not orvalis-tunnel ${VERSION}: add an entry")
  endif()
  require_gzip_n("${GZ}")

elseif(CHECK STREQUAL "not-configured")
  fail("packaging/linux was not configured, so the desktop files were not built")

else()
  fail("unknown check")
endif()
