# SPDX-License-Identifier: GPL-3.0-or-later
# Runs quorvan.exe on the real Windows backend under Wine: the version, a listing that finds no
# key (Wine's drives are the host's folders) and the status of drive C, which is no key.
# cmake -DQUORVAN=quorvan.exe -DWINE=wine64 -P Smoke.cmake
function(run expected_exit)
  execute_process(COMMAND ${WINE} ${QUORVAN} ${ARGN} RESULT_VARIABLE exit
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT exit STREQUAL "${expected_exit}")
    message(FATAL_ERROR "quorvan ${ARGN}: exit ${exit}, expected ${expected_exit}\n"
                        "stdout: ${out}\nstderr: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(0 --version)
if(NOT out MATCHES "[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "--version printed no version: ${out}")
endif()

set(ENV{LC_ALL} C.UTF-8)
run(0 list)
if(NOT err MATCHES "no keys found" OR NOT out STREQUAL "")
  message(FATAL_ERROR "list on a machine without keys:\nstdout: ${out}\nstderr: ${err}")
endif()

run(3 status C)
if(NOT err MATCHES "C")
  message(FATAL_ERROR "status C did not name the drive: ${err}")
endif()
