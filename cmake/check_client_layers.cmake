# cmake -DPYTHON=python3 -DROOT=source-dir -DSTAMP=file -P check_client_layers.cmake
# Runs scripts/client_layers --strict on the source tree: silent when the client's folders keep
# their layers, its whole report and a failure when an include reaches a sibling or a folder above
# or the folders form a cycle (the allow list counts for nothing).
execute_process(COMMAND ${PYTHON} ${ROOT}/scripts/client_layers --strict --root ${ROOT}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the client's folders break their layers (src/client/LAYERS):\n${report}")
endif()
file(TOUCH ${STAMP})
