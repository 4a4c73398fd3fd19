# Writes the build configuration table as C++ from the key file.
#
#   cmake -DINPUT=<key file> -DOUTPUT=<generated .cpp> -P GenerateBuildConfig.cmake
#
# The key file holds one KEY=VALUE per line (split at the first "="), the eleven keys in
# the table's order, each once. Values are taken byte for byte, with no trimming or
# unquoting; a line may end in CR LF. Anything else stops the build with the line at fault.
# The file is read as hex so that no byte (";", quotes, backslashes, non-ASCII) is
# mangled by CMake's list and string handling.

cmake_minimum_required(VERSION 3.25)

set(expected_keys UAT APP_NAME CLIENT BRAND API_ENDPOINT WEBREADER ADOBE_ID ADOBE_ENV
    LOAD_ADOBE_SDK FORCE_IS_DEVELOPER BRANCH_NAME)
list(JOIN expected_keys ", " expected_text)

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<key file> -DOUTPUT=<generated .cpp> -P GenerateBuildConfig.cmake")
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "build configuration: key file ${INPUT} does not exist")
endif()

function(fail text)
  message(FATAL_ERROR "build configuration: ${INPUT}: ${text}")
endfunction()

# A C++ string literal holding exactly the given bytes (two hex digits each). Quotes and
# backslashes are escaped; control bytes, non-ASCII bytes, ";" and "?" become three-digit
# octal escapes, which unlike hex escapes never run on into the next character.
function(literal_for_bytes out)
  set(text "")
  foreach(byte IN LISTS ARGN)
    math(EXPR code "0x${byte}")
    if(byte STREQUAL "22")
      string(APPEND text "\\\"")
    elseif(byte STREQUAL "5c")
      string(APPEND text "\\\\")
    elseif(code GREATER_EQUAL 32 AND code LESS 127 AND NOT byte STREQUAL "3b" AND NOT byte STREQUAL "3f")
      string(ASCII ${code} character)
      string(APPEND text "${character}")
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "(${code} / 8) % 8")
      math(EXPR low "${code} % 8")
      string(APPEND text "\\${high}${middle}${low}")
    endif()
  endforeach()
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" hex HEX)
string(TOLOWER "${hex}" hex)
string(REGEX MATCHALL ".." bytes "${hex}")

# Split into lines; a final newline does not start another line.
set(lines "")
set(current "")
set(line_count 0)
foreach(byte IN LISTS bytes)
  if(byte STREQUAL "0a")
    math(EXPR line_count "${line_count} + 1")
    set(line_${line_count} "${current}")
    set(current "")
  else()
    list(APPEND current ${byte})
  endif()
endforeach()
if(NOT current STREQUAL "")
  math(EXPR line_count "${line_count} + 1")
  set(line_${line_count} "${current}")
endif()

set(seen_keys "")
set(entries "")
set(line_number 0)
while(line_number LESS line_count)
  math(EXPR line_number "${line_number} + 1")
  set(line "${line_${line_number}}")
  list(LENGTH line length)
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    list(GET line ${last} last_byte)
    if(last_byte STREQUAL "0d")
      list(REMOVE_AT line ${last})
    endif()
  endif()

  list(FIND line "3d" separator)
  if(separator LESS 1)
    fail("line ${line_number}: expected KEY=VALUE")
  endif()
  list(SUBLIST line 0 ${separator} key_bytes)
  math(EXPR value_start "${separator} + 1")
  list(LENGTH line length)
  set(value_bytes "")
  if(value_start LESS length)
    list(SUBLIST line ${value_start} -1 value_bytes)
  endif()

  set(key "")
  foreach(byte IN LISTS key_bytes)
    if(NOT byte MATCHES "^(3[0-9]|4[1-9a-f]|5[0-9a]|5f|6[1-9a-f]|7[0-9a])$")
      fail("line ${line_number}: a key is made of letters, digits and \"_\"")
    endif()
    math(EXPR code "0x${byte}")
    string(ASCII ${code} character)
    string(APPEND key "${character}")
  endforeach()

  list(FIND seen_keys "${key}" previous)
  if(NOT previous EQUAL -1)
    fail("line ${line_number}: duplicate key ${key}")
  endif()
  list(FIND expected_keys "${key}" position)
  if(position EQUAL -1)
    fail("line ${line_number}: unknown key ${key}; the keys are ${expected_text}")
  endif()
  list(LENGTH seen_keys seen_count)
  if(NOT position EQUAL seen_count)
    list(GET expected_keys ${seen_count} wanted)
    fail("line ${line_number}: expected ${wanted} here, found ${key}; the keys go in this order: ${expected_text}")
  endif()
  list(APPEND seen_keys "${key}")

  list(LENGTH value_bytes value_length)
  string(LENGTH "${key}" key_length)
  literal_for_bytes(value_literal ${value_bytes})
  string(APPEND entries "        { std::string_view(\"${key}\", ${key_length}), std::string_view(${value_literal}, ${value_length}) },\n")
endwhile()

list(LENGTH seen_keys seen_count)
list(LENGTH expected_keys expected_count)
if(NOT seen_count EQUAL expected_count)
  list(SUBLIST expected_keys ${seen_count} -1 missing)
  list(JOIN missing ", " missing_text)
  fail("missing keys: ${missing_text}")
endif()

file(WRITE "${OUTPUT}.tmp"
"// Generated from app/build-config.txt at build time; edit the key file, not this file.
#include \"app/BuildConfig.h\"

namespace nv {

std::span<const BuildConfig::Entry> BuildConfig::entries()
{
    static constexpr Entry table[] = {
${entries}    };
    return table;
}

}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
