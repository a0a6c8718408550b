# tolvan_embed(OUTPUT file NAMESPACE ns ARRAY name COUNT name FILES f1 f2 ...)
# Generates a C++ source that holds each file's exact bytes, sorted by file name, as
#   namespace ns { struct File { std::string_view name; std::string_view data; };
#                  extern const File ARRAY[]; extern const std::size_t COUNT; }
function(tolvan_embed)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE;ARRAY;COUNT" "FILES" ${ARGN})
  list(SORT E_FILES)
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE} -DARRAY=${E_ARRAY} -DCOUNT=${E_COUNT}
      "-DFILES=${E_FILES}"
      -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${E_ARRAY}"
    VERBATIM)
endfunction()
