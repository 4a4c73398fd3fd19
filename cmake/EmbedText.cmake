# Writes a C++ source that holds a file's bytes, for text the build embeds in a library.
#
#   cmake -DINPUT=<file> -DOUTPUT=<generated .cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedText.cmake
#
# The generated function is `std::string_view NAMESPACE::FUNCTION()`; the text ends in a
# NUL that the view leaves out. The bytes go in as numbers, so no character of the file
# can end a literal early.

cmake_minimum_required(VERSION 3.25)

foreach(variable INPUT OUTPUT NAMESPACE FUNCTION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "usage: cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedText.cmake")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by EmbedText.cmake; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
const unsigned char bytes[] = {
    ${bytes}
    0x00
};
}

std::string_view ${FUNCTION}()
{
    return std::string_view(reinterpret_cast<const char*>(bytes), ${size});
}

}
")
# Unchanged output keeps its timestamp, so nothing that includes it rebuilds.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
