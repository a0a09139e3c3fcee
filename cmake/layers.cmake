# The link checks: the rule between the layers, enforced by the linker. Static and
# object libraries alone prove nothing, since the final link resolves every symbol
# from whichever layer holds it. So each layer's objects are also linked on their own
# into a shared object with -Wl,--no-undefined, against the checks of only the layers
# it may use: a call into a layer it may not use, even through a bare declaration
# with no include, is an undefined reference and fails the build. The wiring needs no
# check of its own (it may use everything; qorn_server is its link), nor does the
# client (qorn_client links qorn_client_core alone).
#
# The core's up-calls (server/hooks.h) are defined by the wiring. Its check links a
# stand-in for them (cmake/hooks_stand_in.cpp) with hidden visibility, so that the
# stand-in serves the core's check alone: a feature that calls a hook directly still
# fails its own check. The check objects are never loaded or run.
#
# The fuzz build leaves them out: clang does not link the sanitizer runtimes into a
# shared object, and the fuzz targets are built by name anyway.
option(QORN_LAYER_CHECKS "Link each layer on its own against only the layers it may use" ON)
if(QORN_FUZZ OR NOT QORN_LAYER_CHECKS)
  return()
endif()

add_library(qorn_hooks_stand_in OBJECT ${CMAKE_SOURCE_DIR}/cmake/hooks_stand_in.cpp)
set_target_properties(qorn_hooks_stand_in PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
target_include_directories(qorn_hooks_stand_in PRIVATE ${CMAKE_SOURCE_DIR})

# Every check, as one target: cmake --build build --target qorn_link_checks
add_custom_target(qorn_link_checks)

# qorn_link_check(LAYER [OBJECTS object libraries linked in] [USES checks it links])
function(qorn_link_check layer)
  cmake_parse_arguments(PARSE_ARGV 1 check "" "" "OBJECTS;USES")
  add_library(${layer}_link_check SHARED)
  target_link_libraries(${layer}_link_check PRIVATE ${layer} ${check_OBJECTS} ${check_USES})
  target_link_options(${layer}_link_check PRIVATE -Wl,--no-undefined)
  add_dependencies(qorn_link_checks ${layer}_link_check)
endfunction()

qorn_link_check(qorn_core OBJECTS qorn_hooks_stand_in)
qorn_link_check(qorn_rooms_connectivity USES qorn_core_link_check)
qorn_link_check(qorn_uploads USES qorn_core_link_check)
qorn_link_check(qorn_operator USES qorn_core_link_check qorn_rooms_connectivity_link_check
                qorn_uploads_link_check)
