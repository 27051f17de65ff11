# Reads a DLL's import table with objdump -p and fails when:
#  - it imports TlsAlloc without TlsFree (a host that loads and unloads the DLL would lose a
#    TLS index each time), or FlsAlloc without FlsFree;
#  - it imports a function that the committed list does not name, so that a new import
#    (and with it a new part of the run time, or of the system) is a deliberate change.
# Functions of the list that are no longer imported are reported, not failed.
# Usage: cmake -DDLL=path -DOBJDUMP=x86_64-w64-mingw32-objdump -DLIST=dll_imports.txt
#              -P check_dll_imports.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DLL OR NOT OBJDUMP OR NOT LIST)
  message(FATAL_ERROR "DLL, OBJDUMP and LIST must be given")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

# "DLL Name: X" opens the functions of X, one line each: tab, address, tab, hint, name.
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(imports "")
set(dll "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
  elseif(dll AND line MATCHES "^\t[0-9a-fA-F]+\t +[0-9]+ +([A-Za-z_][A-Za-z0-9_@]*)$")
    list(APPEND imports "${dll}!${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[^\t ]")
    set(dll "")
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${DLL}")
endif()

file(STRINGS ${LIST} allowed REGEX "^[^#]")
list(TRANSFORM allowed STRIP)
list(TRANSFORM allowed TOLOWER)

set(failures "")
foreach(pair TlsAlloc:TlsFree FlsAlloc:FlsFree)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 take)
  list(GET pair 1 give)
  if("kernel32.dll!${take}" IN_LIST imports AND NOT "kernel32.dll!${give}" IN_LIST imports)
    list(APPEND failures "imports ${take} but not ${give}: each unload would keep an index")
  endif()
endforeach()
foreach(import IN LISTS imports)
  string(TOLOWER "${import}" lower)
  if(NOT lower IN_LIST allowed)
    list(APPEND failures "imports ${import}, which ${LIST} does not list")
  endif()
  list(APPEND imported_lower "${lower}")
endforeach()
foreach(entry IN LISTS allowed)
  if(NOT entry IN_LIST imported_lower)
    message(STATUS "listed but no longer imported: ${entry}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
list(LENGTH imports count)
message(STATUS "${DLL}: ${count} imports, all listed")
