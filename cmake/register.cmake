# Run by `cmake --install` after the files are in place: tells file(1) and
# the desktop's MIME database about packed files, and the dynamic linker
# about the library.  Skipped when installing
# into a staging folder (DESTDIR), where a package's own scripts do this.
#   CV_MIME_DIR      the mime folder our XML went into (under the data folder)
#   CV_SYSTEM_MAGIC  the local magic file file(1) reads besides its database
#   CV_MAGIC_SOURCE  our installed magic fragment
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()

find_program(UPDATE_MIME update-mime-database)
if(UPDATE_MIME)
  execute_process(COMMAND ${UPDATE_MIME} ${CV_MIME_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "update-mime-database ${CV_MIME_DIR} failed")
  endif()
endif()

# file(1) has no folder of local fragments, only one local file: ours goes in
# it between two marker lines, replacing what an earlier install put there.
set(begin "# >>> cvunpack: Corvane packed files (installed by cvunpack; do not edit)")
set(end "# <<< cvunpack")
set(old "")
if(EXISTS ${CV_SYSTEM_MAGIC})
  file(READ ${CV_SYSTEM_MAGIC} old)
  string(FIND "${old}" "${begin}" at)
  string(FIND "${old}" "${end}\n" stop)
  if(at GREATER_EQUAL 0 AND stop GREATER at)
    string(LENGTH "${end}\n" n)
    math(EXPR stop "${stop} + ${n}")
    string(SUBSTRING "${old}" 0 ${at} head)
    string(SUBSTRING "${old}" ${stop} -1 tail)
    set(old "${head}${tail}")
  endif()
endif()
file(READ ${CV_MAGIC_SOURCE} fragment)
file(WRITE ${CV_SYSTEM_MAGIC} "${old}${begin}\n${fragment}${end}\n")
message(STATUS "Registered packed files in ${CV_SYSTEM_MAGIC}")

# The programs find libcvpack through their run path; other programs built on
# it find it through the linker's cache, which only root can bring up to date.
find_program(LDCONFIG ldconfig PATHS /sbin /usr/sbin)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(LDCONFIG AND uid STREQUAL "0")
  execute_process(COMMAND ${LDCONFIG})
endif()
