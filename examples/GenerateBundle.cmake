# Writes the sample bundle: the sample edition's publication description as a constant,
# then the script.
#
#   cmake -DEDITION=<publication.json> -DSCRIPT=<main.js> -DOUTPUT=<main.jsbundle> -P GenerateBundle.cmake
#
# The publication travels inside the bundle as `const SAMPLE_EDITION = <publication.json>;`
# (JSON is a JavaScript expression), so the script has it before any file work. The file
# is checked to be a JSON object first, and the bundle is written under a temporary name
# and renamed, so a failed step never leaves a half-written bundle for the app.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED EDITION OR NOT DEFINED SCRIPT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DEDITION=<publication.json> -DSCRIPT=<main.js> -DOUTPUT=<bundle> -P GenerateBundle.cmake")
endif()
foreach(input IN ITEMS "${EDITION}" "${SCRIPT}")
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "sample bundle: ${input} does not exist")
  endif()
endforeach()

file(READ "${EDITION}" edition)
string(JSON edition_type ERROR_VARIABLE edition_error TYPE "${edition}")
if(edition_error)
  message(FATAL_ERROR "sample bundle: ${EDITION} is not valid JSON: ${edition_error}")
endif()
if(NOT edition_type STREQUAL "OBJECT")
  message(FATAL_ERROR "sample bundle: ${EDITION} holds a JSON ${edition_type}, not an object")
endif()
string(STRIP "${edition}" edition)
file(READ "${SCRIPT}" script)

file(WRITE "${OUTPUT}.tmp" "// Generated from ${EDITION} and ${SCRIPT}; do not edit.\nconst SAMPLE_EDITION = ${edition};\n\n${script}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
