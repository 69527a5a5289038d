# The wrapper's driver (entry, start-up sequence, supervision loop, guest files) as a
# library, the velmara executable, and the driver's tests. Included by CMakeLists.txt.
velmara_sources(DRIVER_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}
                EXCLUDE main.cc vboxlog.cc vbox_job.cc vbox_checkpoint.cc)
add_library(velmara_driver STATIC ${DRIVER_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
target_include_directories(velmara_driver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmara_driver PUBLIC velmara_vbox velmara_records velmara_runtime
                      velmara_floppyio velmara_lib)

add_executable(velmara ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
target_link_libraries(velmara PRIVATE velmara_driver velmara_vbox velmara_records
                      velmara_runtime velmara_floppyio velmara_lib Threads::Threads)
set_target_properties(velmara PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/wrapper)

file(GLOB DRIVER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
list(REMOVE_ITEM DRIVER_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/vboxlog_test.cc
     ${CMAKE_CURRENT_SOURCE_DIR}/vbox_job_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/vbox_checkpoint_test.cc)
velmara_test(driver_tests SOURCES ${DRIVER_TESTS} LIBS velmara_driver velmara_testsupport
             PROPERTIES ENVIRONMENT "VELMARA_SIM_BIN=${VELMARA_SIM_BIN}")
if(TARGET driver_tests)
  # Some tests run the real executable (--help, --version, a whole task).
  add_dependencies(driver_tests velmara)
  target_compile_definitions(driver_tests PRIVATE VELMARA_EXECUTABLE="$<TARGET_FILE:velmara>")
endif()
