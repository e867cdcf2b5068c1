# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian packages with CPack from a finished build and reads them back as apt would:
# the command-line and gateway packages must not pull in Qt or fonts (a headless box installs
# them), the console's must, and every program's manual page is in its program's package.
#
#   cmake -DCPACK_CONFIG=build/CPackConfig.cmake -DWORK_DIR=dir -DPACKAGES="a;b" -P package_contents.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND cpack -G DEB --config "${CPACK_CONFIG}" -B "${WORK_DIR}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()

set(failures "")
file(GLOB debs "${WORK_DIR}/*.deb")
set(made "")
foreach(deb IN LISTS debs)
  execute_process(COMMAND dpkg-deb -f "${deb}" Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f "${deb}" Depends OUTPUT_VARIABLE depends
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -c "${deb}" OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND made ${package})
  message(STATUS "${package}: Depends: ${depends}")

  if(package STREQUAL "orvelseries")
    foreach(needed libqt6widgets6 fonts-nanum)
      if(NOT depends MATCHES "(^|, )${needed}( |,|$)")
        string(APPEND failures "${package} does not depend on ${needed}: ${depends}\n")
      endif()
    endforeach()
  else()
    if(depends MATCHES "(^|, )(libqt[^ ,]*|qt6[^ ,]*|fonts-[^ ,]*)")
      string(APPEND failures "${package} depends on ${CMAKE_MATCH_2}: ${depends}\n")
    endif()
  endif()

  string(REGEX MATCHALL "\\./usr/bin/[^\n]+" programs "${contents}")
  if(programs STREQUAL "")
    string(APPEND failures "${package} holds no program\n")
  endif()
  foreach(program IN LISTS programs)
    string(REPLACE "./usr/bin/" "" program "${program}")
    string(FIND "${contents}" "./usr/share/man/man1/${program}.1.gz\n" at)
    if(at LESS 0)
      string(APPEND failures "${package} holds ${program} without its manual page\n")
    endif()
  endforeach()
  # A service unit must start a program the package holds, not where a plain build would go.
  string(REGEX MATCHALL "\\./[^\n]*lib/systemd/system/[^\n]+\\.service" units "${contents}")
  foreach(unit IN LISTS units)
    execute_process(COMMAND sh -c "dpkg-deb --fsys-tarfile \"$1\" | tar -xOf - \"$2\"" sh "${deb}" "${unit}"
                    OUTPUT_VARIABLE unit_text COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "\nExecStart=([^ \n]+)" start "${unit_text}")
    string(FIND "${contents}" ".${CMAKE_MATCH_1}\n" at)
    if(start STREQUAL "" OR at LESS 0)
      string(APPEND failures "${package}: ${unit} starts ${CMAKE_MATCH_1}, which the package does not hold\n")
    endif()
  endforeach()
  string(FIND "${contents}" "./usr/share/doc/${package}/copyright\n" at)
  if(at LESS 0)
    string(APPEND failures "${package} has no usr/share/doc/${package}/copyright\n")
  endif()
endforeach()

foreach(package IN LISTS PACKAGES)
  if(NOT package IN_LIST made)
    string(APPEND failures "no package ${package} was made (made: ${made})\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
