# kivo_embed_tree(TARGET <target> DIR <folder> NAME <symbol> [DEPENDS <targets>])
#   Embeds every file below <folder> into <target>. The folder may be a build
#   output: its listing is taken at build time by cmake/GenerateEmbed.cmake,
#   which rewrites the generated sources only when a path or a content changed.
#   The tree is reached through kivo::base::EmbeddedFiles_<symbol>(), declared
#   in "embed_<symbol>.h" (on the target's include path); pass it to
#   kivo::base::NewEmbeddedTree. Empty folders are not embedded.
function(kivo_embed_tree)
  cmake_parse_arguments(ARG "" "TARGET;DIR;NAME" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME})
  add_custom_target(embed_${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DNAME=${ARG_NAME} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/GenerateEmbed.cmake
    BYPRODUCTS ${out}.S ${out}.cpp ${out}.h
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  if(ARG_DEPENDS)
    add_dependencies(embed_${ARG_NAME} ${ARG_DEPENDS})
  endif()
  target_sources(${ARG_TARGET} PRIVATE ${out}.S ${out}.cpp)
  # Every embedded tree's table has the same file-local names.
  set_source_files_properties(${out}.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${ARG_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${ARG_TARGET} PRIVATE kivo_base)
  add_dependencies(${ARG_TARGET} embed_${ARG_NAME})
endfunction()
