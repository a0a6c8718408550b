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
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding ${E_ARRAY}"
    VERBATIM)
endfunction()

# tolvan_embed_web(OUTPUT file WEB_DIR dir MORPHDOM file)
# Generates a C++ source that defines the page's compiled-in files for
# host/app/asset_table.h: index.html, the page script (morphdom and web/page.js in
# one module), web/style.css and web/tolvan.png. The script and the style sheet get
# a short content hash in their names, and index.html is rewritten to those names.
function(tolvan_embed_web)
  cmake_parse_arguments(W "" "OUTPUT;WEB_DIR;MORPHDOM" "" ${ARGN})
  file(GLOB web_inputs CONFIGURE_DEPENDS ${W_WEB_DIR}/*.html ${W_WEB_DIR}/*.js ${W_WEB_DIR}/*.css ${W_WEB_DIR}/*.png)
  add_custom_command(
    OUTPUT ${W_OUTPUT}
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${W_OUTPUT} -DWEB_DIR=${W_WEB_DIR} -DMORPHDOM=${W_MORPHDOM}
      -P ${CMAKE_SOURCE_DIR}/cmake/web_assets_run.cmake
    DEPENDS ${web_inputs} ${W_MORPHDOM} ${CMAKE_SOURCE_DIR}/cmake/web_assets_run.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding the page's files"
    VERBATIM)
endfunction()
