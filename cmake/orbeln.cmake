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
