# find_package(cvpack) gives the target cvpack::cvpack: the shared library
# libcvpack with its headers (<cv/archive.h> and the others) and C++20.
include("${CMAKE_CURRENT_LIST_DIR}/cvpackTargets.cmake")
