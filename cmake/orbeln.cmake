# Helpers shared by the folders' CMakeLists.

# orbeln_add_subdirectory(DIR): adds DIR when it holds a CMakeLists.txt, so a
# folder joins the build as soon as it has one.
function(orbeln_add_subdirectory dir)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
        add_subdirectory(${dir})
    endif()
endfunction()

# orbeln_add_gtest(NAME LABEL SOURCES... LIBS ...): one gtest binary per test
# folder, registered with CTest under the given label.
function(orbeln_add_gtest name label)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

# orbeln_run_path(TARGET DESTINATION INSTALLED): TARGET finds the runtime in
# the build tree, and once installed into DESTINATION (relative to the
# prefix) through the run path INSTALLED. The built binary's run path is set
# at link time and rewritten in place when installed. The build run path ends
# in '/' so that no symbol name can share its bytes in the string table (no
# name ends in '/'); CMake's own rewriting pads it with an empty entry
# instead, which the loader reads as the current folder.
function(orbeln_run_path target destination installed)
    file(RELATIVE_PATH runtime ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_BINARY_DIR}/runtime)
    set_target_properties(${target} PROPERTIES
        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/${runtime}/")
    install(CODE "file(RPATH_SET
        FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
        NEW_RPATH \"${installed}\")")
endfunction()
