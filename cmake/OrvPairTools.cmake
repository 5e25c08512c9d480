# orv_pair_tools_beside(<target>): puts the pair tools (pairinst, and on Linux setupc and the pair keeper)
# beside <target>'s program file, where pair installation and the serial port look for them.
function(orv_pair_tools_beside target)
  foreach(helper pairinst orv_setupc orv_pair_keeper)
    if(TARGET ${helper})
      add_dependencies(${target} ${helper})
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${helper}> $<TARGET_FILE_DIR:${target}>)
    endif()
  endforeach()
endfunction()
