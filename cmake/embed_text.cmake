# Text files compiled into the library as generated sources.
#
# Included, it defines
#  - kyv_embed_text(target file function header): at build time the file
#    (relative to the calling folder, or absolute, such as a file another
#    build step writes)
#    becomes <build>/embedded/<function>.cpp, which defines
#    `std::string_view <function>()` (a qualified name such as
#    kyv::remote::assets::page_template) returning the file's bytes exactly,
#    NUL terminated after the view's end;
#  - kyv_embed_texts(target function header files...): the files become one
#    generated source defining `std::span<const EmbeddedText> <function>()`,
#    one {name, text} per file in the order given, the name being the file's
#    name without its folder and the text its bytes exactly, NUL terminated
#    after the view's end. `EmbeddedText` is declared in the function's
#    namespace by the header.
# The header that declares the function is the caller's. Editing a file
# regenerates and recompiles only that source.
#
# Run as a script (cmake -P) with INPUTS (file paths joined by "|"), OUTPUT,
# FUNCTION, HEADER, SOURCE_ROOT and MODE ("one" or "table") set, it writes one
# such source; the build runs it that way.

if(CMAKE_SCRIPT_MODE_FILE)
  # The bytes of `input` as a C array definition named `array`; its size in
  # `size_var`.
  function(kyv_embed_array input array out_var size_var)
    file(READ "${input}" bytes HEX)
    string(LENGTH "${bytes}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Sixty bytes per line keeps the generated source readable in a diff tool.
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
    string(REGEX REPLACE "((0x..,){60})" "\\1\n" bytes "${bytes}")
    file(RELATIVE_PATH shown "${SOURCE_ROOT}" "${input}")
    set(${out_var} "// ${shown}\nconstexpr unsigned char ${array}[] = {\n${bytes}0x00};\n" PARENT_SCOPE)
    set(${size_var} ${size} PARENT_SCOPE)
  endfunction()

  string(REPLACE "|" ";" inputs "${INPUTS}")
  string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${FUNCTION}")
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(arrays "")
  set(rows "")
  set(index 0)
  foreach(input IN LISTS inputs)
    kyv_embed_array("${input}" "k_${name}_${index}_bytes" array size)
    string(APPEND arrays "${array}\n")
    get_filename_component(file_name "${input}" NAME)
    string(APPEND rows "        {\"${file_name}\", {reinterpret_cast<const char*>(k_${name}_${index}_bytes), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(MODE STREQUAL "one")
    set(body "std::string_view ${name}() {
    return {reinterpret_cast<const char*>(k_${name}_0_bytes), ${size}};
}")
  else()
    set(body "std::span<const EmbeddedText> ${name}() {
    static const EmbeddedText table[] = {
${rows}    };
    return table;
}")
  endif()
  file(WRITE "${OUTPUT}.tmp"
"// Generated at build time by cmake/embed_text.cmake; do not edit.
#include \"${HEADER}\"

namespace ${namespace} {
namespace {

${arrays}}  // namespace

${body}

}  // namespace ${namespace}
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(KYV_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kyv_embed_generate target function header mode)
  string(REGEX REPLACE "^.*::" "" name "${function}")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  set(inputs "")
  foreach(file IN LISTS ARGN)
    if(IS_ABSOLUTE ${file})
      list(APPEND inputs ${file})
    else()
      list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
  endforeach()
  string(REPLACE ";" "|" joined "${inputs}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUTS=${joined} -DOUTPUT=${output} -DFUNCTION=${function}
            -DHEADER=${header} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DMODE=${mode}
            -P ${KYV_EMBED_TEXT_SCRIPT}
    DEPENDS ${inputs} ${KYV_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                                   SKIP_PRECOMPILE_HEADERS ON)
endfunction()

function(kyv_embed_text target file function header)
  kyv_embed_generate(${target} ${function} ${header} one ${file})
endfunction()

function(kyv_embed_texts target function header)
  kyv_embed_generate(${target} ${function} ${header} table ${ARGN})
endfunction()
