# Writes OUTPUT, a header naming the version and the commit the sources are checked out at, as
# the usage line shows them:
#   #define MBRTU_VERSION "0.1.0"
#   #define MBRTU_COMMIT "commit 0123456789ab"
# The commit is the first 12 hex digits of HEAD (a fixed length: the same in every clone),
# followed by " plus changes not committed" when tracked files differ from it. Sources that are
# not the top of their own git checkout (a tarball, or a tree unpacked inside some other
# repository), or a machine without git, give "unknown commit". OUTPUT is rewritten only when
# its text changes, so a build recompiles what includes it only after a new commit.
# Usage: cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DGIT=path] -P build_commit.cmake
foreach(name SOURCE_DIR OUTPUT VERSION)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "build_commit.cmake: ${name} is not set")
  endif()
endforeach()
if(NOT GIT)
  find_program(GIT git)
endif()

set(commit "unknown commit")
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(NOT failed AND top)
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND ${GIT} rev-parse --verify HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND head MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${head}" 0 12 head)
      set(commit "commit ${head}")
      # Untracked files (a build tree, an editor's) are not part of what was built.
      execute_process(COMMAND ${GIT} status --porcelain --untracked-files=no
                      WORKING_DIRECTORY ${SOURCE_DIR}
                      OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
      if(failed OR NOT changes STREQUAL "")
        string(APPEND commit " plus changes not committed")
      endif()
    endif()
  endif()
endif()

# Written only when the text changes, so that nothing is rebuilt for an unchanged commit.
file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [[
// Made by cmake/build_commit.cmake at build time: do not edit.
#pragma once
#define MBRTU_VERSION "@VERSION@"
#define MBRTU_COMMIT "@commit@"
]])
