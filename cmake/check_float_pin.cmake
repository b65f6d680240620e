# cmake -DSOURCE_DIR=src -DPINNED=list -DSTAMP=file -P check_float_pin.cmake
# Fails when a source under SOURCE_DIR holds the brain bots' float code (it opens namespace
# client::learned or uses their float functions) but is not among the float-pinned sources listed,
# one a line, in PINNED: such a file would be built with the compiler's own contraction and
# fast-math defaults, and the bots' pads would then depend on the build.
file(STRINGS ${PINNED} pinned)
if(NOT pinned)
  message(FATAL_ERROR "no float-pinned sources listed in ${PINNED}")
endif()
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp)
set(outside "")
foreach(source ${sources})
  file(STRINGS ${source} hits REGEX "namespace[ \t]+client::learned|#[ \t]*include[ \t]+\"client/learned/fmath\\.hpp\"")
  if(hits)
    list(FIND pinned ${source} at)
    if(at EQUAL -1)
      string(APPEND outside "\n  ${source}")
    endif()
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "float code of the brain bots is built outside the float-pinned target (no fused "
    "multiply-adds, no fast-math): move it under src/client/learned${outside}")
endif()
file(TOUCH ${STAMP})
