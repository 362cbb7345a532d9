# velmor_embed_rules(<out-var> <generated.cpp>): a build step that writes the bytes
# of sync_rules.json and sync_rules.web.json into <generated.cpp>, and sets <out-var>
# to that file. Used by the mirror library and by the fuzz build.
set(VELMOR_EMBED_RULES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(velmor_embed_rules out_var output)
  set(dir ${VELMOR_EMBED_RULES_DIR})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
      -DGODOT=${dir}/sync_rules.json
      -DWEB=${dir}/sync_rules.web.json
      -DOUTPUT=${output}
      -P ${dir}/embed_rules_step.cmake
    DEPENDS ${dir}/sync_rules.json ${dir}/sync_rules.web.json ${dir}/embed_rules_step.cmake
    COMMENT "Embedding the sync rule documents"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
