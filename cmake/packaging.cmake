# The Debian package of the tool and its manual page, made with
#   cpack --config <build dir>/CPackConfig.cmake
# (scripts/package.sh makes both architectures'). Its architecture is Debian's name for the
# build's target: a cross toolchain file sets MBRTU_DEBIAN_ARCHITECTURE, a native build asks dpkg.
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

set(MBRTU_PACKAGE_MAINTAINER "mbrtu maintainers <mbrtu@example.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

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
# Only the tool's own component: nothing that the tests or other subdirectories install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};mbrtu;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MBRTU_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MBRTU_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A static binary needs no library; a dynamic one gets its dependencies worked out.
if(MBRTU_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
