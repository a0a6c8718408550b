# Script-mode helper of the embedding scripts (embed_run.cmake, web_assets_run.cmake).

# Appends to the variable named `body_var` a C++ byte array `data<index>` holding the
# file at `path` (followed by a 0 that is not counted), and sets `size_var` to the
# file's length in bytes.
function(tolvan_embed_bytes path index body_var size_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${body_var} "${${body_var}}const unsigned char data${index}[] = {${bytes}0};\n" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
