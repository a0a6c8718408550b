# The set-up and install scripts' tests. Included from the top-level CMakeLists.txt
# after cmake/window.cmake.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# What scripts/setup installs, with the package tools replaced by recorders.
add_test(NAME setup_script
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/setup_test.py ${CMAKE_SOURCE_DIR}/scripts/setup)
set_tests_properties(setup_script PROPERTIES TIMEOUT 60)
