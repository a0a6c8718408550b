# The set-up and install scripts' tests. Included from the top-level CMakeLists.txt
# after cmake/window.cmake.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# What scripts/setup installs, with the package tools replaced by recorders.
add_test(NAME setup_script
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/setup_test.py ${CMAKE_SOURCE_DIR}/scripts/setup)
set_tests_properties(setup_script PROPERTIES TIMEOUT 60)

# What the install script needs from the configuration record: the desktop entry and
# the names of its files (host/config/desktop_entry.h).
add_executable(desktop_entry ${CMAKE_SOURCE_DIR}/host/config/desktop_entry_main.cpp)
target_link_libraries(desktop_entry PRIVATE tolvan_core)

# The icon in the sizes of the hicolor theme, made from the product icon:
# icons/<size>.png in the build folder.
set(TOLVAN_ICON_SIZES 16 24 32 48 64 128 256 512)
set(TOLVAN_THEME_ICONS)
foreach(size ${TOLVAN_ICON_SIZES})
  set(icon ${CMAKE_BINARY_DIR}/icons/${size}.png)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons
    COMMAND ${TOLVAN_IMAGEMAGICK} ${CMAKE_SOURCE_DIR}/web/tolvan.png -background none -resize ${size}x${size}
      -gravity center -extent ${size}x${size} -strip PNG32:${icon}
    DEPENDS ${CMAKE_SOURCE_DIR}/web/tolvan.png
    COMMENT "Making the ${size} x ${size} icon"
    VERBATIM)
  list(APPEND TOLVAN_THEME_ICONS ${icon})
endforeach()
add_custom_target(theme_icons ALL DEPENDS ${TOLVAN_THEME_ICONS})

# make install's script into a temporary prefix, with the program of this build.
if(TARGET tolvan)
  add_test(NAME install_script
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/install_test.py
      ${CMAKE_SOURCE_DIR}/scripts/install ${CMAKE_BINARY_DIR})
  set_tests_properties(install_script PROPERTIES TIMEOUT 120)
endif()
