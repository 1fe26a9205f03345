# Writes the page's files into one C++ source as string literals, so that the gateway serves its
# page from the program alone (an installed gateway needs no folder of its own for it).
# Usage: cmake -DOUTPUT=file.inc -DINPUTS="a.html;b.js" -P embed.cmake
set(text "// Generated from gateway/web/ by embed.cmake: the page's files.\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" content)
  string(FIND "${content}" ")kavrelweb\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the literal's closing sequence")
  endif()
  string(APPEND text "{\"/${name}\", R\"kavrelweb(${content})kavrelweb\"},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
