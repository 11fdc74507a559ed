# What `cmake --install BUILD --prefix P` installs beyond each folder's own
# files: the CMake package, the pkg-config file and the Debian package
# settings. The folders install their targets and headers themselves, into
# the places named here, which vfs-host's lookup and run paths rely on.

include(CMakePackageConfigHelpers)

set(ORBELN_INSTALL_CMAKEDIR lib/cmake/${PROJECT_NAME})

install(EXPORT ${PROJECT_NAME}_targets
    NAMESPACE ${PROJECT_NAME}::
    FILE ${PROJECT_NAME}_targets.cmake
    DESTINATION ${ORBELN_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/package_config.cmake.in
    ${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake
    INSTALL_DESTINATION ${ORBELN_INSTALL_CMAKEDIR}
    NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# Before 1.0 a minor version may change the interfaces.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake
    DESTINATION ${ORBELN_INSTALL_CMAKEDIR})

configure_file(cmake/package.pc.in ${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc DESTINATION lib/pkgconfig)

# `cpack` in the build folder: a Debian package of the same files under /usr.
# Debian package names take no underscore.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vfs-libusb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "vfs-host, the libusb VFS plug-in and a kit for writing Orbeln VFS plug-ins")
set(CPACK_PACKAGE_CONTACT "vfs_libusb developers <vfs-libusb@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libexpat1, libedit2, libbsd0, libfuse3-3, libusb-1.0-0, liburing2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3")
include(CPack)
