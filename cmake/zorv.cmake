# zorv_library(<target> SOURCES <files...> [LINK <targets...>] [TESTS <suite> <files...>])
#
# One static library of the program: its sources (relative to the calling folder), the
# libraries it calls (each edge written here, where a reader of the folder looks), and the
# tests that exercise it. Test files are named relative to the folder of tests/ that mirrors
# this one and go into the test binary `zorv_<suite>_tests`; a file ending in _grpc_test.cc
# needs the proxy's fixed port and goes into the locked binary `zorv_grpc_tests` instead.
function(zorv_library target)
  cmake_parse_arguments(L "" "" "SOURCES;LINK;TESTS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zorv_library(${target}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${target} STATIC ${L_SOURCES})
  target_link_libraries(${target} PUBLIC zorv_flags ${L_LINK})
  # Headers are included by their path below src/: "base/json.h", "pkg/ymr/cmd/cmd.h".
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(L_TESTS)
    list(POP_FRONT L_TESTS suite)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    zorv_add_tests(${suite} ${CMAKE_SOURCE_DIR}/tests/${rel} ${L_TESTS})
  endif()
endfunction()

# zorv_add_tests(<suite> <folder> <files...>): records test sources for tests/CMakeLists.txt,
# which makes the binaries once every library is known.
function(zorv_add_tests suite folder)
  if(NOT ZORV_TESTS)
    return()
  endif()
  foreach(file IN LISTS ARGN)
    set(path ${folder}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "test source ${path} does not exist")
    endif()
    if(file MATCHES "_grpc_test\\.cc$")
      set_property(GLOBAL APPEND PROPERTY ZORV_TESTS_grpc ${path})
    else()
      set_property(GLOBAL APPEND PROPERTY ZORV_TESTS_${suite} ${path})
    endif()
  endforeach()
endfunction()
