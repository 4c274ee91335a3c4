# kelmor_embed_assets(<target> FOLDER <dir> NAMESPACE <ns> FUNCTION <fn> [STAMP <file>] [DEPENDS <targets...>])
# A static library holding the folder's files, Brotli-compressed, as the asset
# table <ns>::<fn>() declared in the generated header <target>.h. The table is
# rebuilt when a file below the folder changes, appears or goes away; for a
# folder made by the build, when the STAMP file that its rule touches changes.
include_guard(GLOBAL)

function(kelmor_embed_assets target)
  cmake_parse_arguments(E "" "FOLDER;NAMESPACE;FUNCTION;STAMP" "DEPENDS" ${ARGN})
  if(E_STAMP)
    set(inputs ${E_STAMP})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${E_FOLDER}/*)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(
    OUTPUT ${out}/${target}.cpp ${out}/${target}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND kelmor_embed_assets ${E_FOLDER} ${out}/${target}.cpp ${out}/${target}.h ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS kelmor_embed_assets ${inputs} ${E_DEPENDS}
    COMMENT "Embedding the files of ${E_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${target}.cpp)
  # Only the table's types: the table goes with either build of the layer.
  target_include_directories(${target} PUBLIC ${out} ${PROJECT_SOURCE_DIR}/platform/src)
  target_link_libraries(${target} PUBLIC tl::expected)
endfunction()
