# How Windows programs get the MinGW runtime (libstdc++, libgcc, winpthread).
#
# A program without Qt carries it inside (-static): one file, nothing to ship beside it or to find under
# Wine. A program on Qt shares the runtime DLLs Qt's own DLLs are linked against, so one C++ runtime
# serves the whole process; orv_windows_qt_program() marks such a program and puts beside it what it
# needs to start on a machine without Qt: the Qt DLLs, the platform plugin and the style, the runtime
# DLLs, qt.conf and the Qt translations the program loads. (Qt 6.4 links its DLLs against a static
# runtime only in a static Qt build.)
if(NOT MINGW)
  function(orv_windows_qt_program target)
  endfunction()
  function(orv_install_windows_qt_runtime target)
  endfunction()
  return()
endif()

add_link_options(
  "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_QT_PROGRAM>>>>:-static>"
  "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_QT_PROGRAM>>>>:-static-libgcc>"
  "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_QT_PROGRAM>>>>:-static-libstdc++>")

# The runtime DLLs, from the cross compiler's own folders.
function(orv_find_mingw_runtime_dll variable name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "The MinGW runtime's ${name} was not found (${CMAKE_CXX_COMPILER} -print-file-name)")
  endif()
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

set(ORV_QT_TRANSLATIONS_DIR "/usr/share/qt6/translations" CACHE PATH
    "Qt's translations (platform-independent .qm files) to ship beside the window program")

# What a program on Qt Widgets needs beside it: the runtime DLLs, the Qt DLLs, the Qt translations.
function(orv_windows_qt_files runtime_variable qt_variable translations_variable)
  foreach(name libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    orv_find_mingw_runtime_dll(dll ${name})
    list(APPEND runtime ${dll})
  endforeach()
  set(translations ${ORV_QT_TRANSLATIONS_DIR}/qtbase_ru.qm)
  if(NOT EXISTS ${translations})
    message(FATAL_ERROR "${translations} not found (Debian's qt6-translations-l10n: run scripts/setup)")
  endif()
  set(${runtime_variable} ${runtime} PARENT_SCOPE)
  set(${qt_variable} $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets> PARENT_SCOPE)
  set(${translations_variable} ${translations} PARENT_SCOPE)
endfunction()

# orv_windows_qt_program(<target>): a Windows program on Qt Widgets, with what it needs beside it.
function(orv_windows_qt_program target)
  set_target_properties(${target} PROPERTIES ORV_QT_PROGRAM ON)
  orv_windows_qt_files(runtime qt_files translations)
  set(dir $<TARGET_FILE_DIR:${target}>)
  if(TARGET Qt6::Test)
    list(APPEND qt_files $<$<IN_LIST:Qt6::Test,$<TARGET_PROPERTY:${target},LINK_LIBRARIES>>:$<TARGET_FILE:Qt6::Test>>)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/platforms ${dir}/styles ${dir}/translations
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${runtime} "${qt_files}" ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> ${dir}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> ${dir}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/cmake/qt.conf ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${translations} ${dir}/translations
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()

# orv_install_windows_qt_runtime(<target>): installs beside the installed <target> (bin/, as the installer
# lays it out) what orv_windows_qt_program puts beside it in the build folder.
function(orv_install_windows_qt_runtime target)
  get_target_property(qt_program ${target} ORV_QT_PROGRAM)
  if(NOT qt_program)
    message(FATAL_ERROR "orv_install_windows_qt_runtime(${target}): not a program of orv_windows_qt_program()")
  endif()
  orv_windows_qt_files(runtime qt_files translations)
  install(FILES ${runtime} ${qt_files} ${PROJECT_SOURCE_DIR}/cmake/qt.conf DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION "${CMAKE_INSTALL_BINDIR}/platforms")
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION "${CMAKE_INSTALL_BINDIR}/styles")
  install(FILES ${translations} DESTINATION "${CMAKE_INSTALL_BINDIR}/translations")
  # `cmake --install --strip` strips these DLLs too: the runtime's carry their debug information (libstdc++'s
  # is 24 MB with it, 2 MB without).
  set(dlls)
  foreach(dll ${runtime} ${qt_files})
    list(APPEND dlls "${CMAKE_INSTALL_BINDIR}/$<PATH:GET_FILENAME,${dll}>")
  endforeach()
  list(APPEND dlls "${CMAKE_INSTALL_BINDIR}/platforms/$<TARGET_FILE_NAME:Qt6::QWindowsIntegrationPlugin>"
       "${CMAKE_INSTALL_BINDIR}/styles/$<TARGET_FILE_NAME:Qt6::QWindowsVistaStylePlugin>")
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(dll ${dlls})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\"
                        RESULT_VARIABLE code)
        if(NOT code EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_STRIP} failed on \${dll}\")
        endif()
      endforeach()
    endif()")
endfunction()
