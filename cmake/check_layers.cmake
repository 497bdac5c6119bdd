# Refuses an include that reaches up the layers: a file under src/FOLDER may include only its own
# folder and the folders FOLDER's library links to, directly or through them.
#
#   cmake -DSOURCE_DIR=src [-DLIBRARY_DIR=.] -DLAYERS_FILE=layers.txt -P check_layers.cmake
#
# A folder named vellumly-* is a top-level library: its files are found under LIBRARY_DIR.
# LAYERS_FILE is written by the build from the list it makes its libraries from: one line per
# folder, "FOLDER:DEPENDENCY,DEPENDENCY...".
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYERS_FILE)
  message(FATAL_ERROR "check_layers: SOURCE_DIR and LAYERS_FILE are required")
endif()
file(STRINGS "${LAYERS_FILE}" LAYERS)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(folders "")
foreach(entry IN LISTS LAYERS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(LENGTH parts n)
  set(deps "")
  if(n GREATER 1)
    list(GET parts 1 deps)
    string(REPLACE "," ";" deps "${deps}")
  endif()
  list(APPEND folders ${folder})
  set(direct_${folder} ${deps})
endforeach()

# What each folder may reach: itself and everything below it.
foreach(folder IN LISTS folders)
  set(reach ${folder})
  set(queue ${direct_${folder}})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND queue ${direct_${next}})
    endif()
  endwhile()
  set(reach_${folder} ${reach})
endforeach()

set(faults "")
foreach(folder IN LISTS folders)
  set(base "${SOURCE_DIR}")
  if(folder MATCHES "^vellumly-" AND LIBRARY_DIR)
    get_filename_component(base "${LIBRARY_DIR}" ABSOLUTE)
  endif()
  file(GLOB_RECURSE files "${base}/${folder}/*.hpp" "${base}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${line}")
      # Only folders that are layers count; a sibling header in a subfolder is not a layer.
      if(target IN_LIST folders AND NOT target IN_LIST reach_${folder})
        file(RELATIVE_PATH shown "${base}" "${file}")
        string(STRIP "${line}" line)
        list(JOIN reach_${folder} ", " allowed)
        list(APPEND faults "  ${shown}: ${line} (${folder} may include only: ${allowed})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "includes that reach up the layers:\n${text}")
endif()
