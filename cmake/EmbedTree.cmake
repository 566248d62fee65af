# kivo_embed_tree(TARGET <target> DIR <folder> NAME <symbol> [DEPENDS <targets>] [STAMPS <files>])
#   Embeds every file below <folder> into <target>. The folder may be a build
#   output: its listing is taken at build time by cmake/GenerateEmbed.cmake,
#   which rewrites the generated sources only when a path or a content changed
#   and names what it read in a depfile, so a build with nothing changed runs
#   no step. STAMPS: files a DEPENDS target touches when it rewrites the
#   folder's files without naming them. The tree is reached through
#   kivo::base::EmbeddedFiles_<symbol>(), declared in "embed_<symbol>.h" (on
#   the target's include path); pass it to kivo::base::NewEmbeddedTree. Empty
#   folders are not embedded.
function(kivo_embed_tree)
  cmake_parse_arguments(ARG "" "TARGET;DIR;NAME" "DEPENDS;STAMPS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME})
  add_custom_command(OUTPUT ${out}.stamp
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DNAME=${ARG_NAME} -DOUT=${out} -DSTAMP=${out}.stamp
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GenerateEmbed.cmake
    BYPRODUCTS ${out}.S ${out}.cpp ${out}.h
    DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GenerateEmbed.cmake ${ARG_STAMPS} ${ARG_DEPENDS}
    DEPFILE ${out}.d
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_custom_target(embed_${ARG_NAME} DEPENDS ${out}.stamp)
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
