# systemd-analyze verify of the user units, made from their templates for
# the build tree's programs: it checks every key and that each ExecStart
# names an executable. It needs no running systemd, only a runtime directory.
# It reports unknown keys without failing, so any output fails the test.
#   cmake -DUNITS=<templates> -DDAEMON_DIR=<dir> -DBIN_DIR=<dir> -DWORK=<scratch> -P VerifyUnits.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/units ${WORK}/run)
file(CHMOD ${WORK}/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CORVANE_DAEMON_DIR ${DAEMON_DIR})
set(CORVANE_BIN_DIR ${BIN_DIR})
file(GLOB templates ${UNITS}/*.in)
file(GLOB plain ${UNITS}/*.socket ${UNITS}/*.timer ${UNITS}/*.service)
set(units)
foreach(template IN LISTS templates)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  configure_file(${template} ${WORK}/units/${name} @ONLY)
  list(APPEND units ${WORK}/units/${name})
endforeach()
foreach(unit IN LISTS plain)
  get_filename_component(name ${unit} NAME)
  configure_file(${unit} ${WORK}/units/${name} COPYONLY)
  list(APPEND units ${WORK}/units/${name})
endforeach()
list(LENGTH units count)
if(count LESS 4)
  message(FATAL_ERROR "expected the four user units in ${UNITS}, found: ${units}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${WORK}/run
          systemd-analyze --user verify --man=no ${units}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${status}):\n${output}")
endif()
message(STATUS "verified: ${units}")
