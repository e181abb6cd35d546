# Release packages, made with CPack from a build folder (packaging/release.sh
# drives both builds and collects what they make):
#
#   Windows build (mingw-w64):  compressify-VERSION-windows-x86_64.zip
#       compressify.exe, README.txt (a short guide, CRLF), LICENSE.txt
#   Linux build:  compressify-VERSION-linux-x86_64.tar.gz
#       compressify (the C++ runtime linked in when COMPRESSIFY_STATIC_RUNTIME
#       is on), compressify.1, README.md, LICENSE
#   Linux build:  compressify_VERSION_amd64.deb
#       /usr/bin/compressify, its manual page, and the copyright file and
#       changelog in /usr/share/doc/compressify
#
# Each package installs a component of its own ("archive" or "deb"), left out
# of a plain `cmake --install`, which still installs bin/compressify and
# share/man/man1/compressify.1 alone.
option(COMPRESSIFY_STATIC_RUNTIME "Link the C++ runtime and libgcc into the program, so it runs on older Linux systems" OFF)
if(COMPRESSIFY_STATIC_RUNTIME AND NOT WIN32 AND NOT APPLE)
  target_link_options(compressify PRIVATE -static-libstdc++ -static-libgcc)
endif()
set(COMPRESSIFY_MAINTAINER "The compressify authors <compressify@example.org>"
    CACHE STRING "The Debian package's Maintainer field")

if(WIN32)
  configure_file(packaging/README.txt.in ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${CMAKE_BINARY_DIR}/package/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS compressify RUNTIME DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt ${CMAKE_BINARY_DIR}/package/LICENSE.txt
          DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS compressify RUNTIME DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_BINARY_DIR}/man/compressify.1 README.md LICENSE DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR TGZ)

  # Debian wants the manual page and the changelog compressed with gzip -9n
  # (no name or time stamp in the file).
  find_program(COMPRESSIFY_GZIP gzip)
  if(COMPRESSIFY_GZIP)
    set(deb ${CMAKE_BINARY_DIR}/package/deb)
    add_custom_command(
      OUTPUT ${deb}/compressify.1.gz ${deb}/changelog.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/man/compressify.1 ${deb}/compressify.1
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${deb}/changelog
      COMMAND ${COMPRESSIFY_GZIP} -9nf ${deb}/compressify.1 ${deb}/changelog
      DEPENDS ${CMAKE_BINARY_DIR}/man/compressify.1 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
    add_custom_target(deb_files ALL DEPENDS ${deb}/compressify.1.gz ${deb}/changelog.gz)
    install(TARGETS compressify RUNTIME DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)
    install(FILES ${deb}/compressify.1.gz DESTINATION share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
    install(FILES packaging/debian/copyright ${deb}/changelog.gz DESTINATION share/doc/compressify
            COMPONENT deb EXCLUDE_FROM_ALL)
    list(APPEND CPACK_GENERATOR DEB)
  endif()
endif()

set(CPACK_PACKAGE_NAME compressify)
set(CPACK_PACKAGE_VENDOR "The compressify authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recompress, decompress or repair game content packages in place")
set(CPACK_PACKAGE_FILE_NAME compressify-${PROJECT_VERSION}-${COMPRESSIFY_PLATFORM_NAME})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_COMPRESSIFY_BINARY_DIR ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${COMPRESSIFY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The summary above is the Description's first line; this is the rest (CPack
# turns double quotes into semicolons, so there are none).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "compressify rewrites game content files in place: DBPF 2.0 packages and
TS3Pack containers (Sims3Packs). By default it recompresses resources
wherever that makes the file smaller; it can also decompress everything, or
rewrite files without changing compression and rebuild damaged package
headers. A file is replaced only by a complete, verified new version.")

include(CPack)
