# Removes the counts that earlier runs left under `dir`, so that the report
# covers one run of the suite alone.
file(GLOB_RECURSE counts "${dir}/*.gcda")
if(counts)
    file(REMOVE ${counts})
endif()
