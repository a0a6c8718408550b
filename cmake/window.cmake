# The native window (GTK 3 and WebKitGTK 4.1) and the product executable `tolvan`.
# Included from the top-level CMakeLists.txt once tolvan_core exists. Only the
# window library and `tolvan` link GTK; tolvan_core and the unit tests do not.

# The default window icon: the product icon as 32 x 32 raw RGBA pixels, made at
# build time. Until web/tolvan.png exists a plain square in the accent colour stands
# in; the CONFIGURE_DEPENDS glob notices when the icon arrives.
find_program(TOLVAN_IMAGEMAGICK NAMES convert-im6.q16 convert REQUIRED)
file(GLOB TOLVAN_PRODUCT_ICON CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/tolvan.png)
set(TOLVAN_WINDOW_ICON ${CMAKE_BINARY_DIR}/generated/window_icon_32.rgba)
if(TOLVAN_PRODUCT_ICON)
  add_custom_command(
    OUTPUT ${TOLVAN_WINDOW_ICON}
    COMMAND ${TOLVAN_IMAGEMAGICK} ${TOLVAN_PRODUCT_ICON} -background none -resize 32x32
      -gravity center -extent 32x32 -depth 8 rgba:${TOLVAN_WINDOW_ICON}
    DEPENDS ${TOLVAN_PRODUCT_ICON}
    COMMENT "Making the 32 x 32 window icon"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${TOLVAN_WINDOW_ICON}
    COMMAND ${TOLVAN_IMAGEMAGICK} -size 32x32 xc:#0a6cff -depth 8 rgba:${TOLVAN_WINDOW_ICON}
    COMMENT "Making a stand-in 32 x 32 window icon"
    VERBATIM)
endif()
tolvan_embed(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/window_icon_embedded.cpp
  NAMESPACE tolvan::host::config::embedded
  ARRAY kWindowIcon
  COUNT kWindowIconCount
  FILES ${TOLVAN_WINDOW_ICON})
target_sources(tolvan_core PRIVATE ${CMAKE_BINARY_DIR}/generated/window_icon_embedded.cpp)

# The window library: the GTK/WebKit code and the scripts it injects.
pkg_check_modules(TOLVAN_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
file(GLOB TOLVAN_WINDOW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/window/gtk/*.cpp)
file(GLOB TOLVAN_WINDOW_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/window/gtk/*.js)
if(TOLVAN_WINDOW_SOURCES)
  tolvan_embed(
    OUTPUT ${CMAKE_BINARY_DIR}/generated/window_scripts_embedded.cpp
    NAMESPACE tolvan::host::window::embedded
    ARRAY kScripts
    COUNT kScriptCount
    FILES ${TOLVAN_WINDOW_SCRIPTS})
  add_library(tolvan_window STATIC ${TOLVAN_WINDOW_SOURCES} ${CMAKE_BINARY_DIR}/generated/window_scripts_embedded.cpp)
  target_link_libraries(tolvan_window PUBLIC tolvan_core PkgConfig::TOLVAN_WEBKIT ${CMAKE_DL_LIBS})
endif()

if(TARGET tolvan_window AND EXISTS ${CMAKE_SOURCE_DIR}/host/main.cpp)
  add_executable(tolvan ${CMAKE_SOURCE_DIR}/host/main.cpp)
  target_link_libraries(tolvan PRIVATE tolvan_window)
  # GTK's link flags export every symbol of the program. The program's own copies
  # of library templates (std::shared_ptr and the like) would then stand in for
  # WebKit's, built differently (without RTTI); keep them to the program.
  target_link_options(tolvan PRIVATE "LINKER:--exclude-libs,ALL")
  # Loading the program looks up each symbol a library refers to, its own ones
  # too, through the libraries in load order (some 180 with WebKit's). A speech
  # voice that WebKit links holds some 31,000 such references to itself, more than
  # all the other libraries together, and comes late in that order: looking them
  # up was more than half of the 200 ms before `main`. Named first among the
  # program's libraries, it is found at once. (Not in a sanitized build, whose
  # runtime must come first.)
  if(NOT TOLVAN_SANITIZE)
    find_library(TOLVAN_SPEECH_VOICE NAMES libflite_cmu_time_awb.so.1 flite_cmu_time_awb)
    if(TOLVAN_SPEECH_VOICE)
      target_link_options(tolvan BEFORE PRIVATE "LINKER:--push-state,--no-as-needed" ${TOLVAN_SPEECH_VOICE}
                          "LINKER:--pop-state")
    endif()
  endif()

  # The real-window test: `tolvan` under Xvfb, closed through the window manager's
  # protocol (see tests/window/real_window_test.py).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME real_window
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/window/real_window_test.py $<TARGET_FILE:tolvan>)
  set_tests_properties(real_window PROPERTIES TIMEOUT 180)
  # A scanner typing into the sale screen of the real window, on a catalogue pulled
  # from the fake store (see tests/window/scan_test.py).
  if(TARGET fake_store AND TARGET store_pull)
    add_test(NAME real_window_scan
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/window/scan_test.py
        $<TARGET_FILE:tolvan> $<TARGET_FILE:fake_store> $<TARGET_FILE:store_pull>)
    set_tests_properties(real_window_scan PROPERTIES TIMEOUT 240)
    # A run and the full sync's question on the Sync tab of the real window, with
    # the fake store serving (see tests/window/sync_test.py).
    add_test(NAME real_window_sync
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/window/sync_test.py
        $<TARGET_FILE:tolvan> $<TARGET_FILE:fake_store> $<TARGET_FILE:store_pull>)
    set_tests_properties(real_window_sync PROPERTIES TIMEOUT 240)
  endif()
endif()
