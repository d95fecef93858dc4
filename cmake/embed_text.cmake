# Text files compiled into the library as generated sources.
#
# Included, it defines kyv_embed_text(target file function): at build time the
# file becomes <build>/embedded/<function>.cpp, which defines
# `std::string_view <function>()` (a qualified name such as
# kyv::remote::assets::env_core) returning the file's bytes exactly, NUL
# terminated after the view's end. The header that declares the function is
# the caller's. Editing the file regenerates and recompiles only that source.
#
# Run as a script (cmake -P) with INPUT, OUTPUT, FUNCTION and HEADER set, it
# writes one such source; the build runs it that way.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Sixty bytes per line keeps the generated source readable in a diff tool.
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "((0x..,){60})" "\\1\n" bytes "${bytes}")
  string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${FUNCTION}")
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  file(RELATIVE_PATH shown "${SOURCE_ROOT}" "${INPUT}")
  file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${shown} by cmake/embed_text.cmake; do not edit.
#include \"${HEADER}\"

namespace ${namespace} {
namespace {

constexpr unsigned char k_${name}_bytes[] = {
${bytes}0x00};

}  // namespace

std::string_view ${name}() {
    return {reinterpret_cast<const char*>(k_${name}_bytes), ${size}};
}

}  // namespace ${namespace}
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(KYV_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kyv_embed_text target file function header)
  string(REGEX REPLACE "^.*::" "" name "${function}")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUTPUT=${output}
            -DFUNCTION=${function} -DHEADER=${header} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}
            -P ${KYV_EMBED_TEXT_SCRIPT}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${KYV_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                                   SKIP_PRECOMPILE_HEADERS ON)
endfunction()
