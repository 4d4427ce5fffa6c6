# Fails when a file of factorize_check's library includes from a folder
# later in the order that docs/development.md's layout states: a folder uses only
# those before it.
#   cmake -DTOOLS_DIR=tools -P check_folder_order.cmake
get_filename_component(TOOLS_DIR "${TOOLS_DIR}" ABSOLUTE)
set(order text model verify run host account record analysis present watch commands)
file(GLOB_RECURSE sources RELATIVE ${TOOLS_DIR} ${TOOLS_DIR}/*.hpp ${TOOLS_DIR}/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  list(FIND order "${folder}" rank)
  if(rank LESS 0)  # the command line and the fuzzers stand above every folder
    continue()
  endif()
  file(STRINGS ${TOOLS_DIR}/${source} includes REGEX "^#include \"[a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${line}")
    list(FIND order "${used}" used_rank)
    if(used_rank GREATER rank)
      string(APPEND faults "  ${source} (${folder}/) includes from ${used}/: ${line}\n")
    endif()
  endforeach()
endforeach()
list(LENGTH sources count)
if(faults)
  message(FATAL_ERROR "includes against the folders' order (${order}):\n${faults}")
endif()
message("the folders' order holds in all ${count} files")
