# SPDX-License-Identifier: Apache-2.0
# Helpers shared by the folders' CMakeLists.

# velmara_sources(VAR DIR [EXCLUDE name.cc ...]): the product sources of a folder,
# every *.cc that is not a *_test.cc.
function(velmara_sources var dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cc")
  set(out "")
  foreach(f ${all})
    get_filename_component(n "${f}" NAME)
    if(n MATCHES "_test\\.cc$")
      continue()
    endif()
    list(FIND ARG_EXCLUDE "${n}" idx)
    if(idx EQUAL -1)
      list(APPEND out "${f}")
    endif()
  endforeach()
  if(NOT out)
    message(FATAL_ERROR "velmara_sources: no sources in ${dir}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# velmara_test(NAME SOURCES... LIBS ... [PROPERTIES ...]): one GoogleTest program,
# each TEST a CTest test so that CTest runs them in parallel. A program without a
# label of its own is labelled "unit": `ctest -L unit` is the fast subset.
function(velmara_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "velmara_test(${name}): no test sources")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(labels "")
  if(NOT "LABELS" IN_LIST ARG_PROPERTIES)
    set(labels LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${labels} ${ARG_PROPERTIES})
endfunction()
