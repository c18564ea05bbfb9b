# Install rules and the Debian package (`scripts/package`). Costs nothing unless asked for:
# -DVARNHOLD_PACKAGE=ON (or VARNHOLD_PACKAGE_TEST=ON, which also registers the package's test).
option(VARNHOLD_PACKAGE "Install rules and a CPack configuration for the Debian package" OFF)
option(VARNHOLD_PACKAGE_TEST "Register the test that builds and checks the Debian package" OFF)
if(NOT VARNHOLD_PACKAGE AND NOT VARNHOLD_PACKAGE_TEST)
  return()
endif()

set(VARNHOLD_PACKAGE_MAINTAINER "Varnhold developers <varnhold@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(pkg ${CMAKE_CURRENT_LIST_DIR})
set(pkg_build ${PROJECT_BINARY_DIR}/packaging)

# /usr/share/doc/varnhold: the copyright file and the changelog, compressed as Debian wants it.
file(MAKE_DIRECTORY ${pkg_build})
execute_process(COMMAND gzip -9 -n -c ${pkg}/changelog OUTPUT_FILE ${pkg_build}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
configure_file(${pkg}/debian/conffiles ${pkg_build}/control/conffiles COPYONLY)
foreach(script postinst prerm postrm)
  file(COPY ${pkg}/debian/${script} DESTINATION ${pkg_build}/control
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS varnhold RUNTIME DESTINATION bin)
install(TARGETS varnhold_image_module LIBRARY DESTINATION lib/varnhold)  # loaded at the first image
install(FILES ${PROJECT_SOURCE_DIR}/config/default.yaml DESTINATION /etc/varnhold RENAME config.yaml)
install(FILES ${pkg}/systemd/varnhold.service DESTINATION /lib/systemd/system)
install(FILES ${pkg}/systemd/user/varnhold.service DESTINATION lib/systemd/user)
install(FILES ${pkg}/copyright ${pkg_build}/changelog.gz DESTINATION share/doc/varnhold)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnhold)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local gateway between coding tools and LLM APIs")
set(CPACK_PACKAGE_DESCRIPTION
    "Varnhold is a local HTTP proxy between coding tools and remote LLM APIs.\n For every request it decides whether a model server on this machine or a\n remote upstream answers.")
set(CPACK_PACKAGE_CONTACT "${VARNHOLD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNHOLD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides what the binary and the image module link (dpkg-shlibdeps): libcurl and libcrypto, loaded
# when a request first needs them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcurl4, libssl3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_build}/control/conffiles ${pkg_build}/control/postinst ${pkg_build}/control/prerm ${pkg_build}/control/postrm)
include(CPack)
