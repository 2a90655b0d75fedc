# Shared build settings and the small helpers every folder uses.

set(DAZO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(DAZO_WERROR)
  list(APPEND DAZO_WARNINGS -Werror)
endif()

# No vptr check: WebKitGTK's JavaScriptCore is built without RTTI, and when it drops
# the last reference of one of its shared_ptrs the call lands in the program's own
# instrumented copy of the standard library's release code, whose check then finds no
# type information and ends the window.
if(DAZO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# dazo_library(NAME SOURCES ... [DEPS ...]): a static library of the project whose
# headers are included by path from the repository root ("core/json.h").
function(dazo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DAZO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# dazo_test(NAME SOURCES ... [DEPS ...]): one GoogleTest executable registered with CTest.
function(dazo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DAZO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

include(GoogleTest)
