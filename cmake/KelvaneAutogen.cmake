# Re-run moc when the globbed file list changes: Ninja's autogen step does not notice new
# Q_OBJECT headers that arrive with a re-glob on its own.
function(kelvane_autogen_on_file_list target)
    string(REPLACE ";" "\n" list "${ARGN}")
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
    file(CONFIGURE OUTPUT ${stamp} CONTENT "${list}\n" @ONLY)
    set_property(TARGET ${target} APPEND PROPERTY AUTOGEN_TARGET_DEPENDS ${stamp})
endfunction()
