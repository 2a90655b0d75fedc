# The application finds sherpa-onnx beside it and nowhere else: its runpath is
# only $ORIGIN/../lib (no empty or relative entry, which the loader would take
# from the current folder), and both libraries are there.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCH "Library runpath: \\[([^]]*)\\]" found "${dynamic}")
if(NOT CMAKE_MATCH_1 STREQUAL "$ORIGIN/../lib")
  message(FATAL_ERROR "runpath of ${PROGRAM} is [${CMAKE_MATCH_1}], not [$ORIGIN/../lib]")
endif()
get_filename_component(bin ${PROGRAM} DIRECTORY)
foreach(lib libsherpa-onnx-c-api.so libonnxruntime.so)
  if(NOT EXISTS ${bin}/../lib/${lib})
    message(FATAL_ERROR "${lib} is not in ${bin}/../lib")
  endif()
endforeach()
