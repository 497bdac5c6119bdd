# Refuses an include that reaches up the layers: a file under src/FOLDER may include only its own
# folder and the folders FOLDER's library links to, directly or through them.
#
#   cmake -DSOURCE_DIR=src -DLAYERS_FILE=layers.txt -P check_layers.cmake
#
# LAYERS_FILE is written by the build from the list it makes its libraries from: one line per
# folder, "FOLDER:DEPENDENCY,DEPENDENCY...".
#
# Every include form counts, in every kind of source and header file: "folder/x.hpp" and
# <folder/x.hpp> name a file from the top of the source tree; a quoted name is first looked up
# beside the including file, as the compiler does, so "../folder/x.hpp" and a sibling header are
# judged by the file they reach.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYERS_FILE)
  message(FATAL_ERROR "check_layers: SOURCE_DIR and LAYERS_FILE are required")
endif()
file(STRINGS "${LAYERS_FILE}" LAYERS)
cmake_path(ABSOLUTE_PATH SOURCE_DIR NORMALIZE)
string(REGEX REPLACE "/$" "" SOURCE_DIR "${SOURCE_DIR}")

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

set(include_line "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
set(faults "")
foreach(folder IN LISTS folders)
  set(globs "")
  foreach(ext IN ITEMS c cc cpp cxx h hh hpp hxx ipp inc inl tpp)
    list(APPEND globs "${SOURCE_DIR}/${folder}/*.${ext}")
  endforeach()
  file(GLOB_RECURSE files ${globs})
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "${include_line}")
    if(NOT includes)
      continue()
    endif()
    cmake_path(GET file PARENT_PATH here)
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">].*" "\\1;\\2" parsed "${line}")
      list(GET parsed 0 delimiter)
      list(GET parsed 1 name)
      # Where the compiler finds it: beside the includer first (quoted names only), else from
      # the top of the tree. A name outside the tree, or one with no folder, is not a layer.
      set(reached "")
      if(delimiter STREQUAL "\"")
        cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${here}" NORMALIZE OUTPUT_VARIABLE beside)
        if(name MATCHES "^\\.\\.?/" OR EXISTS "${beside}")
          set(reached "${beside}")
        endif()
      endif()
      if(NOT reached)
        cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE reached)
      endif()
      string(FIND "${reached}" "${SOURCE_DIR}/" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
      file(RELATIVE_PATH inside "${SOURCE_DIR}" "${reached}")
      if(NOT inside MATCHES "^([^/]+)/")
        continue()
      endif()
      set(target "${CMAKE_MATCH_1}")
      if(target IN_LIST folders AND NOT target IN_LIST reach_${folder})
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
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
