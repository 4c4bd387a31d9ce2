# The Debian package of the tool, its manual page, copyright, changelog and lintian overrides,
# made with
#   cpack --config <build dir>/CPackConfig.cmake
# (scripts/package.sh makes every architecture's). Its architecture is Debian's name for the
# build's target: a cross toolchain file sets MBRTU_DEBIAN_ARCHITECTURE (a list where one binary
# serves several), a native build asks dpkg. Time stamps come from SOURCE_DATE_EPOCH, which
# CPack's DEB generator takes for every member and tar entry when it is set.
if(NOT MBRTU_DEBIAN_ARCHITECTURE AND NOT CMAKE_CROSSCOMPILING)
  find_program(MBRTU_DPKG dpkg)
  if(MBRTU_DPKG)
    execute_process(COMMAND ${MBRTU_DPKG} --print-architecture
                    OUTPUT_VARIABLE MBRTU_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
if(NOT MBRTU_DEBIAN_ARCHITECTURE)
  message(STATUS "No Debian architecture known for this build: no package "
                 "(set MBRTU_DEBIAN_ARCHITECTURE to make one)")
  return()
endif()

# Whoever builds the package for others names themselves, as Debian's tools take it: from
# DEBFULLNAME and DEBEMAIL (or DEBEMAIL alone as "Name <address>"), or with
# -DMBRTU_PACKAGE_MAINTAINER="Name <address>".
set(MBRTU_DEFAULT_MAINTAINER "mbrtu authors <mbrtu@example.invalid>")
if("$ENV{DEBEMAIL}" MATCHES "<")
  set(MBRTU_DEFAULT_MAINTAINER "$ENV{DEBEMAIL}")
elseif(NOT "$ENV{DEBEMAIL}" STREQUAL "" AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
  set(MBRTU_DEFAULT_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(MBRTU_PACKAGE_MAINTAINER "${MBRTU_DEFAULT_MAINTAINER}"
    CACHE STRING "Maintainer of the Debian package and signer of its changelog: Name <address>")
if(NOT MBRTU_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "MBRTU_PACKAGE_MAINTAINER is \"${MBRTU_PACKAGE_MAINTAINER}\", "
                      "not \"Name <address>\"")
endif()
if(MBRTU_PACKAGE_MAINTAINER MATCHES "example\\.invalid>$")
  message(STATUS "Debian package maintainer: ${MBRTU_PACKAGE_MAINTAINER}, a placeholder "
                 "(set MBRTU_PACKAGE_MAINTAINER, or DEBFULLNAME and DEBEMAIL, to name yourself)")
endif()

# usr/share/doc/mbrtu/copyright in Debian's machine-readable form, from LICENSE: the notice
# after the copyright line, each line indented by a space and each empty one a " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE MBRTU_LICENSE)
if(NOT MBRTU_LICENSE MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission .*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the MIT notice")
endif()
set(MBRTU_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" MBRTU_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " MBRTU_LICENSE_TEXT " ${MBRTU_LICENSE_TEXT}")
set(MBRTU_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(CONFIGURE OUTPUT ${MBRTU_DEBIAN_DIR}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@

Files: *
Copyright: @MBRTU_COPYRIGHT_HOLDERS@
License: Expat
@MBRTU_LICENSE_TEXT@
]])

# The changelog is kept by hand, an entry for each version; its top entry must be this one.
set(MBRTU_CHANGELOG_IN ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in)
file(READ ${MBRTU_CHANGELOG_IN} MBRTU_CHANGELOG)
string(REGEX MATCH "^[^\n]*" MBRTU_CHANGELOG_TOP "${MBRTU_CHANGELOG}")
if(NOT MBRTU_CHANGELOG_TOP MATCHES "^mbrtu \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${MBRTU_CHANGELOG_IN}: the top entry is \"${MBRTU_CHANGELOG_TOP}\", "
                      "not one for version ${PROJECT_VERSION}: add an entry for it")
endif()
configure_file(${MBRTU_CHANGELOG_IN} ${MBRTU_DEBIAN_DIR}/changelog @ONLY)
add_custom_command(OUTPUT debian/changelog.gz
                   COMMAND ${MBRTU_GZIP} -9nkf changelog
                   DEPENDS ${MBRTU_DEBIAN_DIR}/changelog
                   WORKING_DIRECTORY ${MBRTU_DEBIAN_DIR}
                   COMMENT "Compressing the Debian changelog"
                   VERBATIM)
add_custom_target(mbrtu_debian_changelog ALL DEPENDS debian/changelog.gz)

# Files for the package alone: EXCLUDE_FROM_ALL keeps them out of a plain cmake --install.
install(FILES ${MBRTU_DEBIAN_DIR}/copyright ${MBRTU_DEBIAN_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mbrtu COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME mbrtu
        COMPONENT debian EXCLUDE_FROM_ALL)
# The monitor as a service, an instance per bus: mbrtu-read@BUS runs in /etc/mbrtu/BUS. Only
# the package has it, for the package's /usr/bin/mbrtu; the maintainer scripts make a running
# systemd read it, and do nothing on a board without systemd.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/mbrtu-read@.service
        DESTINATION lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mbrtu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MBRTU_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "send Modbus RTU requests on a serial line and watch its traffic")
# Lines of at most 80 characters, as a package description wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "mbrtu send HEX completes a Modbus RTU request with its CRC-16, writes it to"
       "the serial port named in ./config.json and logs the answer as hex."
       "mbrtu read logs every batch of bytes that arrives on the line as hex."
       "The binary is linked statically and runs on any board of its architecture.")
# Only the tool's own component and the Debian files: nothing that the tests or other
# subdirectories install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};mbrtu;/"
                                 "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MBRTU_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A build may go into packages for several of Debian's architectures (the 32-bit ARM binary is
# both armhf and armel): the first is CPack's default, and scripts/package.sh makes one package
# for each name listed in debian/architectures.
list(GET MBRTU_DEBIAN_ARCHITECTURE 0 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
list(JOIN MBRTU_DEBIAN_ARCHITECTURE "\n" MBRTU_DEBIAN_ARCHITECTURE_LINES)
file(CONFIGURE OUTPUT ${MBRTU_DEBIAN_DIR}/architectures CONTENT "${MBRTU_DEBIAN_ARCHITECTURE_LINES}\n")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A static binary needs no library; a dynamic one gets its dependencies worked out.
if(MBRTU_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
