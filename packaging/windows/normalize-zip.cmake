# Run by CPack on the finished .zip: strip-nondeterminism sets every entry's
# time to SOURCE_DATE_EPOCH (in UTC), so that the .zip is reproducible.
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
if(NOT STRIP_NONDETERMINISM)
    message(WARNING "strip-nondeterminism not found: the .zip keeps the build's times")
    return()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(timestamp --timestamp $ENV{SOURCE_DATE_EPOCH})
endif()
execute_process(
    COMMAND ${STRIP_NONDETERMINISM} --type zip ${timestamp} ${CPACK_PACKAGE_FILES}
    COMMAND_ERROR_IS_FATAL ANY)
