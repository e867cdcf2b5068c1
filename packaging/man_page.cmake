# SPDX-License-Identifier: GPL-3.0-or-later
# Writes one program's manual page with help2man from the program's --help and --version, adding
# the sections of INCLUDE that no --help holds (exit status, examples), then a gzipped copy, as
# Debian installs pages. A program with subcommands (a "Subcommands:" list in its --help) also
# gets a COMMANDS section with each subcommand's --help, so that every option is on the page.
#
#   cmake -DHELP2MAN=path -DPROGRAM=path -DSUMMARY=text -DINCLUDE=file.h2m -DOUTPUT=name.1
#         [-DEMULATOR="qemu-aarch64-static -L /usr/aarch64-linux-gnu"] -P man_page.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(name "${PROGRAM}" NAME)

# A program built for another processor (EMULATOR: the command that runs it, words separated by
# spaces) is run through a script of the program's own name, as help2man takes a program's path.
if(EMULATOR)
  get_filename_component(dir "${OUTPUT}" DIRECTORY)
  set(wrapper "${dir}/emulated/${name}")
  file(WRITE "${wrapper}" "#!/bin/sh\nexec ${EMULATOR} '${PROGRAM}' \"$@\"\n")
  file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  set(PROGRAM "${wrapper}")
endif()

function(run_help2man out)
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1 ${ARGN} "${PROGRAM}"
    OUTPUT_VARIABLE page ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man ${ARGN} ${name}: ${error}")
  endif()
  # CMake lists split at semicolons; roff text has them, so they travel as a mark of their own.
  string(REPLACE ";" "<semicolon>" page "${page}")
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

# The roff paragraph ("\n.PP\n" and its lines) without the lines that known has as whole lines;
# empty when none is left.
function(drop_known_lines paragraph known out)
  string(REGEX REPLACE "^\n\\.PP\n" "" rest "${paragraph}")
  set(kept "")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    if(end LESS 0)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${rest}" ${end} -1 rest)
    endif()
    string(FIND "${known}" "\n${line}\n" at)
    if(at LESS 0)
      string(APPEND kept "\n${line}")
    endif()
  endwhile()
  if(kept STREQUAL "")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "\n.PP${kept}" PARENT_SCOPE)
  endif()
endfunction()

execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${name} --help ended with status ${status}")
endif()
string(REPLACE ";" "<semicolon>" help "${help}")

set(main_options "--name=${SUMMARY}" "--include=${INCLUDE}")
string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" listed "${help}")
if(listed)
  # Said once: the lines of a paragraph that the main page already has (a footer that every
  # subcommand repeats), and a paragraph that every subcommand has, which opens the section.
  run_help2man(main_page ${main_options})
  string(REGEX MATCHALL "\n  [a-z][-a-z0-9]*" subcommands "${listed}")
  list(TRANSFORM subcommands STRIP)
  foreach(subcommand IN LISTS subcommands)
    run_help2man(page --version-string=${subcommand} "--help-option=${subcommand} --help")
    string(FIND "${page}" "\n.SH DESCRIPTION\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "help2man made no description of ${name} ${subcommand}")
    endif()
    math(EXPR at "${at} + 17")
    string(SUBSTRING "${page}" ${at} -1 body)
    # A subsection cannot hold sections of its own: their headings become bold lines.
    string(REPLACE "\n.SH OPTIONS\n" "\n.PP\n.B Options:\n" body "\n${body}")
    string(REGEX REPLACE "\n\\.SS (\"[^\"\n]*\")\n" "\n.PP\n.B \\1\n" body "${body}")
    string(REGEX MATCHALL "\n\\.PP\n[^.\n][^\n]*(\n[^.\n][^\n]*)*" paragraphs "${body}")
    foreach(paragraph IN LISTS paragraphs)
      drop_known_lines("${paragraph}" "${main_page}" kept)
      string(REPLACE "${paragraph}" "${kept}" body "${body}")
    endforeach()
    set(body_${subcommand} "${body}")
  endforeach()

  set(commands "[COMMANDS]\n")
  list(GET subcommands 0 first)
  string(REGEX MATCHALL "\n\\.PP\n[^.\n][^\n]*(\n[^.\n][^\n]*)*" paragraphs "${body_${first}}")
  foreach(paragraph IN LISTS paragraphs)
    set(everywhere TRUE)
    foreach(subcommand IN LISTS subcommands)
      string(FIND "${body_${subcommand}}" "${paragraph}" at)
      if(at LESS 0)
        set(everywhere FALSE)
      endif()
    endforeach()
    if(everywhere)
      string(REGEX REPLACE "^\n" "" opening "${paragraph}")
      string(APPEND commands "${opening}\n")
      foreach(subcommand IN LISTS subcommands)
        string(REPLACE "${paragraph}" "" body_${subcommand} "${body_${subcommand}}")
      endforeach()
    endif()
  endforeach()
  foreach(subcommand IN LISTS subcommands)
    string(APPEND commands ".SS \"${name} ${subcommand}\"${body_${subcommand}}")
  endforeach()
  string(REPLACE "<semicolon>" ";" commands "${commands}")
  file(WRITE "${OUTPUT}.commands.h2m" "${commands}")
  # Before the other included sections, so that the commands follow the options.
  list(PREPEND main_options "--include=${OUTPUT}.commands.h2m")
endif()

run_help2man(page ${main_options})
string(REPLACE "<semicolon>" ";" page "${page}")
# help2man names the page after the first word of --version ("OrvelSeries 1.0.0.1"); whatis and
# apropos look a page up by the command's own name.
string(REPLACE "-" "\\\\-" roff_name "${name}")  # doubled: it goes into a regex replacement
string(REGEX REPLACE "\n\.SH NAME\n[^ \n]+ " "\n.SH NAME\n${roff_name} " page "${page}")
file(WRITE "${OUTPUT}" "${page}")
execute_process(COMMAND gzip -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed")
endif()
