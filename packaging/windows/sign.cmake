# Run by CPack on the staged files, stripped, before it packs them: signs the
# .exe with the release's Authenticode certificate (packaging/windows/sign),
# keeping the signed copy for the msi target's, which is then the same
# bytes. Only with the settings: without them nothing runs, and the .zip is
# as before, on Windows too, where the script cannot run.
if("$ENV{RELEASE_AUTHENTICODE_PKCS12}$ENV{RELEASE_AUTHENTICODE_PASSWORD_FILE}$ENV{RELEASE_AUTHENTICODE_TIMESTAMP_URL}" STREQUAL "")
    return()
endif()
execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/sign --kept ${CPACK_FEET_TO_INCHES_SIGNED}
        ${CPACK_TEMPORARY_DIRECTORY}/${CPACK_FEET_TO_INCHES_PROGRAM}
    COMMAND_ERROR_IS_FATAL ANY)
