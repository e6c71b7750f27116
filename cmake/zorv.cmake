# zorv_library(<target> SOURCES <files...> [LINK <targets...>] [TESTS <suite> <files...>]
#              [TEST_LINK <targets...>])
#
# One static library of the program: its sources (relative to the calling folder), the
# libraries it calls (each edge written here, where a reader of the folder looks), and the
# tests that exercise it. Test files are named relative to the folder of tests/ that mirrors
# this one. Each folder is a package: its tests go into the binary `zorv_<package>_tests`, linked
# with the package's own libraries (and what they call) alone, and carry the labels <package>
# and <suite> (the subsystem). A file ending in _grpc_test.cc needs the proxy's fixed port and
# goes into the package's locked binary `zorv_<package>_grpc_tests` instead. TEST_LINK names
# the libraries above this one that its tests drive it through (a command group, say).
function(zorv_library target)
  cmake_parse_arguments(L "" "" "SOURCES;LINK;TESTS;TEST_LINK" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zorv_library(${target}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${target} STATIC ${L_SOURCES})
  if(ZORV_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ZORV_UNITY_BATCH})
  endif()
  target_link_libraries(${target} PUBLIC zorv_flags ${L_LINK})
  # Headers are included by their path below src/: "base/json.h", "pkg/ymr/cmd/cmd.h".
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(L_TESTS)
    list(POP_FRONT L_TESTS suite)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    zorv_add_tests(${suite} ${CMAKE_SOURCE_DIR}/tests/${rel} LINK ${target} ${L_TEST_LINK}
                   FILES ${L_TESTS})
  endif()
endfunction()

# zorv_add_tests(<suite> <folder> [<files...>] [LINK <targets...>] [FILES <files...>]): records
# the test sources of the package in <folder> (below tests/) and the libraries its binary links,
# for tests/CMakeLists.txt, which makes the binaries once every library is known. The package is
# the folder's path with a leading pkg/ dropped (tests/pkg itself is `root`).
function(zorv_add_tests suite folder)
  if(NOT ZORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LINK;FILES" ${ARGN})
  list(APPEND T_FILES ${T_UNPARSED_ARGUMENTS})
  file(RELATIVE_PATH package ${CMAKE_SOURCE_DIR}/tests ${folder})
  if(package STREQUAL "pkg")
    set(package root)
  endif()
  string(REGEX REPLACE "^pkg/" "" package "${package}")
  string(REGEX REPLACE "[/-]" "_" id "${package}")
  get_property(known GLOBAL PROPERTY ZORV_TEST_PACKAGES)
  if(NOT id IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY ZORV_TEST_PACKAGES ${id})
    set_property(GLOBAL PROPERTY ZORV_TESTS_${id}_PACKAGE ${package})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZORV_TESTS_${id}_SUITES ${suite})
  set_property(GLOBAL APPEND PROPERTY ZORV_TESTS_${id}_LINK ${T_LINK})
  foreach(file IN LISTS T_FILES)
    set(path ${folder}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "test source ${path} does not exist")
    endif()
    if(file MATCHES "_grpc_test\\.cc$")
      set_property(GLOBAL APPEND PROPERTY ZORV_TESTS_${id}_GRPC ${path})
    else()
      set_property(GLOBAL APPEND PROPERTY ZORV_TESTS_${id}_SOURCES ${path})
    endif()
  endforeach()
endfunction()
