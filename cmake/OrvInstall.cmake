# The install layout (`cmake --install`): the programs in bin/, and the pair tools that they start
# (pairinst; on Linux the pair setup utility and the pair keeper) in a folder of their own, found from the
# program's folder at run time through base/install_layout.h. On Windows everything sits in one folder,
# as the installer lays it out.
set(CMAKE_INSTALL_DOCDIR "share/doc/orvalis-tunnel" CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)

# What goes into which package: the desktop programs ("tunnel", the default), the relay service ("relay")
# and the device agent ("agent"), each a Debian package of its own.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tunnel)

if(WIN32)
  set(ORV_INSTALL_PAIR_TOOLS_DIR "${CMAKE_INSTALL_BINDIR}")
else()
  set(ORV_INSTALL_PAIR_TOOLS_DIR "${CMAKE_INSTALL_LIBEXECDIR}/orvalis-tunnel")
endif()
set(ORV_INSTALL_DATA_DIR "${CMAKE_INSTALL_DATADIR}/orvalis-tunnel")

# What the programs in bin/ add to their own folder to reach the pair tools.
cmake_path(ABSOLUTE_PATH ORV_INSTALL_PAIR_TOOLS_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           OUTPUT_VARIABLE _orv_tools_full)
file(RELATIVE_PATH ORV_PAIR_TOOLS_FROM_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}" "${_orv_tools_full}")
if(ORV_PAIR_TOOLS_FROM_PROGRAM STREQUAL "")
  set(ORV_PAIR_TOOLS_FROM_PROGRAM ".")
endif()

# orv_install_programs(<target>... [COMPONENT <package part>]): programs a user starts, into bin/.
function(orv_install_programs)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  install(TARGETS ${ARG_UNPARSED_ARGUMENTS} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${ARG_COMPONENT})
endfunction()

# orv_install_pair_tool(<target>): a program that the tunnel manager starts, into the pair tools' folder.
function(orv_install_pair_tool target)
  install(TARGETS ${target} RUNTIME DESTINATION "${ORV_INSTALL_PAIR_TOOLS_DIR}")
endfunction()
