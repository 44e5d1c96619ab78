# Helpers shared by the folders' CMakeLists. Every source folder is one static
# library whose sources are the .cpp files below it, so adding a file needs no
# CMake edit.

# velmora_library(NAME folder-name [EXCLUDE glob...])
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c"
       "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.ui"
       "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources MATCHES "\\.(cpp|c)(;|$)")
    # A folder with headers only so far still makes a library.
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_library.cpp")
    file(WRITE "${stub}" "// ${name}: no sources yet\n")
    list(APPEND sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  # Qt's code generator only reruns when a file it already knows changes, so
  # when the folder gains or loses a file its output is made stale here.
  string(REPLACE ";" "\n" listing "${sources}")
  set(listing_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_sources.txt")
  set(previous "")
  if(EXISTS "${listing_file}")
    file(READ "${listing_file}" previous)
  endif()
  if(NOT previous STREQUAL "${listing}\n")
    file(WRITE "${listing_file}" "${listing}\n")
    file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/timestamp")
  endif()
endfunction()

# velmora_gtest(NAME dir LIBS...): one GoogleTest program for every *_test.cpp
# in dir (recursively), registered with CTest test by test.
function(velmora_gtest name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${support})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endfunction()

# One QTest program for every *<suffix>.cpp in dir, each registered as one
# CTest test with the given test properties.
function(velmora_qt_test_programs dir suffix properties)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*${suffix}.cpp")
  foreach(src IN LISTS sources)
    get_filename_component(base "${src}" NAME_WE)
    add_executable(${base} ${src})
    set_target_properties(${base} PROPERTIES AUTOMOC ON)
    target_link_libraries(${base} PRIVATE ${ARGN} Qt6::Test)
    target_compile_definitions(${base} PRIVATE VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${base} COMMAND ${base})
    set_tests_properties(${base} PROPERTIES ${properties})
  endforeach()
endfunction()

# velmora_qtest(dir LIBS...): one QTest program for every *_qtest.cpp in dir,
# run on Qt's offscreen platform.
function(velmora_qtest dir)
  velmora_qt_test_programs(${dir} _qtest "ENVIRONMENT;QT_QPA_PLATFORM=offscreen" ${ARGN})
endfunction()

# velmora_gltest(dir LIBS...): one QTest program for every *_gltest.cpp in dir.
# These show OpenGL widgets, which need an X server: they run on the xcb
# platform and report themselves skipped (exit code 77) when DISPLAY is unset.
function(velmora_gltest dir)
  velmora_qt_test_programs(${dir} _gltest "ENVIRONMENT;QT_QPA_PLATFORM=xcb;SKIP_RETURN_CODE;77" ${ARGN})
endfunction()
