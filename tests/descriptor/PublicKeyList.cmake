# A list in QEVA_PUBLIC_KEY gives one built-in key per file, in the list's
# order (the first is the current key). Runs the key module in script mode:
#   cmake -DMODULE=... -DFIRST=... -DSECOND=... -DWORK=... -P PublicKeyList.cmake
# In script mode the module's build directory is the working directory.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} "-DQEVA_PUBLIC_KEY=${FIRST};${SECOND}" -DQEVA_BUILD_TESTS=OFF
          -P ${MODULE}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The key module failed:\n${output}")
endif()
file(READ "${WORK}/generated/QevaPublicKey.h" header)
set(positions "")
foreach(key IN ITEMS "${FIRST}" "${SECOND}")
  file(READ "${key}" text)
  string(REGEX MATCH "modulus=([0-9]+)" match "${text}")
  string(FIND "${header}" "\"${CMAKE_MATCH_1}\"" at)
  if(at LESS 0)
    message(FATAL_ERROR "The modulus of ${key} is not among the built-in keys:\n${header}")
  endif()
  list(APPEND positions ${at})
endforeach()
list(GET positions 0 first)
list(GET positions 1 second)
if(NOT first LESS second)
  message(FATAL_ERROR "The built-in keys are not in the list's order:\n${header}")
endif()
string(REGEX MATCHALL "\\{\"[0-9]+\"," entries "${header}")
list(LENGTH entries count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "Expected two built-in keys, found ${count}:\n${header}")
endif()
file(REMOVE_RECURSE "${WORK}")
