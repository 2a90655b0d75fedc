# sherpa-onnx comes from the npm package pinned in package.json (installed by
# scripts/setup.sh with `npm ci`), as its two prebuilt shared libraries. They
# are copied into <build>/lib, installed into <prefix>/lib, and the programs
# find them through a runpath of $ORIGIN/../lib; no other copy is used.
set(SHERPA_ONNX_DIR ${PROJECT_SOURCE_DIR}/node_modules/sherpa-onnx-linux-x64)
set(SHERPA_ONNX_LIBS libsherpa-onnx-c-api.so libonnxruntime.so)
foreach(lib ${SHERPA_ONNX_LIBS})
  if(NOT EXISTS ${SHERPA_ONNX_DIR}/${lib})
    message(FATAL_ERROR "${SHERPA_ONNX_DIR}/${lib} is missing: run scripts/setup.sh")
  endif()
  # Copied at configure time and again whenever the package changes.
  configure_file(${SHERPA_ONNX_DIR}/${lib} ${CMAKE_BINARY_DIR}/lib/${lib} COPYONLY)
  install(FILES ${SHERPA_ONNX_DIR}/${lib} DESTINATION lib)
endforeach()

add_library(sherpa_onnx_c_api SHARED IMPORTED)
set_target_properties(sherpa_onnx_c_api PROPERTIES
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/lib/libsherpa-onnx-c-api.so
  IMPORTED_NO_SONAME OFF)

# dazo_runpath(TARGET): the target, in <build or prefix>/<folder>, finds the
# libraries in <build or prefix>/lib. The same runpath in the build tree:
# CMake's own build runpath ends in an empty entry, which the loader takes as
# the current folder, so a library planted wherever the program is started
# from would be loaded.
function(dazo_runpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
endfunction()
