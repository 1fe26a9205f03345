# kavrel_find_python_with(VAR MODULE DOC): sets the cache variable VAR to the first Python
# interpreter that can import MODULE (a dotted name), unless VAR is set already: the one CMake
# found, else Debian's own /usr/bin/python3, which the python3-* packages serve (a python3
# earlier on PATH, from pyenv or a virtual environment, may have none of them). Empty when none
# can.
find_package(Python3 COMPONENTS Interpreter)
function(kavrel_find_python_with var module doc)
  if(${var})
    return()
  endif()
  set(${var} "" CACHE FILEPATH "${doc}")
  foreach(candidate IN ITEMS "${Python3_EXECUTABLE}" /usr/bin/python3)
    if(candidate AND EXISTS "${candidate}")
      execute_process(COMMAND "${candidate}" -c "import ${module}" RESULT_VARIABLE failed
        OUTPUT_QUIET ERROR_QUIET)
      if(failed EQUAL 0)
        set(${var} "${candidate}" CACHE FILEPATH "${doc}" FORCE)
        return()
      endif()
    endif()
  endforeach()
endfunction()
