# Re-run moc when the globbed file list changes. Ninja's autogen step depends only on the files
# it scanned last time, so a Q_OBJECT header that arrives with a re-glob went unnoticed and the
# build failed to link. Dropping the step's timestamp when the list changes makes it run again.
function(kelvane_autogen_on_file_list target)
    string(REPLACE ";" "\n" list "${ARGN}")
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
    set(previous "")
    if(EXISTS ${stamp})
        file(READ ${stamp} previous)
    endif()
    if(NOT previous STREQUAL "${list}\n")
        file(WRITE ${stamp} "${list}\n")
        file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
endfunction()
