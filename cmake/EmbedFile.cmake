# Writes a C++ source that holds the bytes of a file as a constant array and returns them from a function.
# Run as a script at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<generated .cpp> -DHEADER=<include path of the declaring header>
#         -DNAMESPACE=<namespace> -DFUNCTION=<function name> -P EmbedFile.cmake
# The function is declared in HEADER as `std::string_view FUNCTION();`. OUTPUT is rewritten only when its
# contents change, so an unchanged input does not recompile anything.
foreach(var INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "EmbedFile.cmake: ${INPUT} is empty")
endif()
math(EXPR size "${digits} / 2")

# Two hex digits per byte, sixteen bytes per line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")

get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${source_name} by cmake/EmbedFile.cmake. Do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

constexpr unsigned char kEmbeddedBytes[${size}] = {
    ${bytes}
};

}  // namespace

std::string_view ${FUNCTION}() {
    return {reinterpret_cast<const char*>(kEmbeddedBytes), sizeof(kEmbeddedBytes)};
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
