# The one list of sources, shared by the normal, sanitizer and fuzz builds.
# CV_ROOT is the project's top folder.
#   CV_CORE_SOURCES    the core of libcvpack (it needs libpng for
#                      src/os2meta/png.cpp, and nettle for the manifest's
#                      SHA-256 sums in src/manifest)
#   CV_CONVERT_SOURCES the zip and tar converters, the rest of libcvpack: a
#                      list of their own since they need minizip and libarchive (loaded)
#   CV_DRIVER_SOURCES  the cvunpack driver and the OS/2 calls it makes, kept
#                      apart from the library so that its silent printf reaches
#                      no other code
file(GLOB CV_CORE_SOURCES CONFIGURE_DEPENDS
  ${CV_ROOT}/src/archive/*.cpp ${CV_ROOT}/src/chunk/*.cpp ${CV_ROOT}/src/explode/*.cpp
  ${CV_ROOT}/src/implode/*.cpp ${CV_ROOT}/src/disk/*.cpp ${CV_ROOT}/src/extract/*.cpp
  ${CV_ROOT}/src/os2meta/*.cpp ${CV_ROOT}/src/manifest/*.cpp)
file(GLOB CV_CONVERT_SOURCES CONFIGURE_DEPENDS ${CV_ROOT}/src/convert/*.cpp)
file(GLOB CV_DRIVER_SOURCES CONFIGURE_DEPENDS
  ${CV_ROOT}/src/cvunpack/*.cpp ${CV_ROOT}/src/printf/*.cpp ${CV_ROOT}/src/os2/*.cpp)
list(FILTER CV_DRIVER_SOURCES EXCLUDE REGEX "src/cvunpack/main\\.cpp$")
#   CV_CVPACK_SOURCES  the cvpack front end, on the core and the converters
file(GLOB CV_CVPACK_SOURCES CONFIGURE_DEPENDS ${CV_ROOT}/src/cvpack/*.cpp)
list(FILTER CV_CVPACK_SOURCES EXCLUDE REGEX "src/cvpack/main\\.cpp$")
#   CV_SUPPORT_SOURCES what the tests and the fuzzers share: the sandbox and
#                      in-process runner, the engine harness and reference
#                      decoder, fixtures, and every fuzz target's checks
file(GLOB CV_SUPPORT_SOURCES CONFIGURE_DEPENDS
  ${CV_ROOT}/tests/support/*.cpp ${CV_ROOT}/fuzz/checks/*.cpp)
list(FILTER CV_SUPPORT_SOURCES EXCLUDE REGEX "tests/support/testutil\\.cpp$")
#   CV_MOUNT_SOURCES   cvpack mount (FUSE), a library of its own since it
#                      needs libfuse3
file(GLOB CV_MOUNT_SOURCES CONFIGURE_DEPENDS ${CV_ROOT}/src/mount/*.cpp)
