# Run by CPack on the finished .zip: strip-nondeterminism sets every entry's
# time to SOURCE_DATE_EPOCH (in UTC), so that the .zip is reproducible; by
# default the time of debian/changelog's newest entry, as dpkg-buildpackage
# takes it.
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
if(NOT STRIP_NONDETERMINISM)
    message(WARNING "strip-nondeterminism not found: the .zip keeps the build's times")
    return()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(
        COMMAND dpkg-parsechangelog -l ${CMAKE_CURRENT_LIST_DIR}/../../debian/changelog -S Timestamp
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(
    COMMAND ${STRIP_NONDETERMINISM} --type zip --timestamp ${epoch} ${CPACK_PACKAGE_FILES}
    COMMAND_ERROR_IS_FATAL ANY)
