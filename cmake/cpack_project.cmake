# Read by cpack once per generator: the Debian package installs the "deb"
# component under /usr, the archives the "archive" component at their top.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_COMPRESSIFY_BINARY_DIR};compressify;deb;/")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_COMPRESSIFY_BINARY_DIR};compressify;archive;/")
endif()
