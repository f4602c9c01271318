# Fails if a program in the list PROGRAMS (a file, one path a line) needs a
# Qt library: none of the libraries that objdump finds in its dynamic
# section (ELF NEEDED entries, or "DLL Name" of a Windows program) may be
# one of Qt's.
#
#   cmake -DOBJDUMP=objdump -DPROGRAMS=list.txt -P CheckNoQt.cmake
file(STRINGS "${PROGRAMS}" programs)
if(NOT programs)
  message(FATAL_ERROR "no programs to check in ${PROGRAMS}")
endif()
set(offenders "")
foreach(program IN LISTS programs)
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "${program} is not built")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${program}"
                  OUTPUT_VARIABLE headers ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed: ${errors}")
  endif()
  string(REGEX MATCHALL "(NEEDED|DLL Name:)[ \t]+[^\n]+" needed "${headers}")
  if(NOT needed)
    # Every program needs the C library at least: an empty list means that
    # objdump's output was not understood, and the check would prove nothing.
    message(FATAL_ERROR "no needed libraries found in ${program}")
  endif()
  set(found "")
  foreach(entry IN LISTS needed)
    if(entry MATCHES "Qt[0-9]")
      string(REGEX REPLACE "^(NEEDED|DLL Name:)[ \t]+" "" library "${entry}")
      list(APPEND found "${program}: ${library}")
    endif()
  endforeach()
  if(found)
    list(APPEND offenders ${found})
  else()
    list(LENGTH needed count)
    message(STATUS "${program}: ${count} libraries, none of Qt's")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "core test programs that link Qt:\n  ${text}")
endif()
