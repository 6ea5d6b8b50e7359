# End-to-end tests run inside a fresh network namespace with the fake check server.
#
#   zc_e2e_test(NAME <name> COMMAND <cmd> [args...]
#               [LABELS <label>...] [TIMEOUT <seconds>] [NO_SERVER]
#               [SERVER_ARGS <arg>...] [WORKING_DIRECTORY <dir>] [ENVIRONMENT <VAR=value>...]
#               [SIMNET] [SIMNET_ARGS <arg>...])
#
# The command runs under tests/e2e/zc-netns-run (loopback only), or with SIMNET
# (or any SIMNET_ARGS, e.g. --hops 1 --down 50mbit) on the computer of the
# simulated home network tests/e2e/zc-simnet, which also exports the ZC_SIMNET_*
# addresses and "$ZC_SIMNET ctl" for faults. Either way it sees ZC_TEST_SERVER,
# ZC_TEST_SERVER4/6, ZC_TEST_PROBE_PORT, ZC_TEST_UNTRUSTED_SERVER, SSL_CERT_FILE,
# ZC_FAKE_FAULTS, ZC_FAKE_LOG and ZC_TEST_DNS_ZONE (see tests/e2e/README.md).
# Programs are named by generator expressions, e.g. $<TARGET_FILE:zelvracheck>.
# Every such test carries the label "e2e" and a time limit (default 60 s).
set(ZC_E2E_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "End-to-end harness folder")
set(ZC_NETNS_RUN ${ZC_E2E_DIR}/zc-netns-run CACHE INTERNAL "End-to-end namespace runner")
set(ZC_SIMNET ${ZC_E2E_DIR}/zc-simnet CACHE INTERNAL "End-to-end simulated home network")

function(zc_e2e_test)
  cmake_parse_arguments(ZE "NO_SERVER;SIMNET" "NAME;TIMEOUT;WORKING_DIRECTORY"
                        "COMMAND;LABELS;SERVER_ARGS;ENVIRONMENT;SIMNET_ARGS" ${ARGN})
  if(NOT ZE_NAME OR NOT ZE_COMMAND)
    message(FATAL_ERROR "zc_e2e_test needs NAME and COMMAND")
  endif()
  if(ZE_SIMNET OR ZE_SIMNET_ARGS)
    set(_runner bash ${ZC_SIMNET} ${ZE_SIMNET_ARGS})
  else()
    set(_runner bash ${ZC_NETNS_RUN})
  endif()
  if(ZE_NO_SERVER)
    list(APPEND _runner --no-server)
  endif()
  foreach(_arg IN LISTS ZE_SERVER_ARGS)
    list(APPEND _runner --server-arg ${_arg})
  endforeach()
  if(NOT ZE_WORKING_DIRECTORY)
    set(ZE_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${ZE_NAME} COMMAND ${_runner} -- ${ZE_COMMAND}
           WORKING_DIRECTORY ${ZE_WORKING_DIRECTORY})
  if(NOT ZE_TIMEOUT)
    set(ZE_TIMEOUT 60)
  endif()
  set(_labels e2e ${ZE_LABELS})
  if(ZE_SIMNET OR ZE_SIMNET_ARGS)
    list(APPEND _labels simnet)
  endif()
  # zc-netns-run exits with 77 when it is not run as root: the test is skipped, not failed.
  set_tests_properties(${ZE_NAME} PROPERTIES LABELS "${_labels}" TIMEOUT ${ZE_TIMEOUT}
                       SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "${ZC_NOT_ROOT_MARK}")
  if(ZE_ENVIRONMENT)
    set_tests_properties(${ZE_NAME} PROPERTIES ENVIRONMENT "${ZE_ENVIRONMENT}")
  endif()
endfunction()
