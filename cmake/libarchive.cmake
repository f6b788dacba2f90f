# libarchive is loaded when a conversion to tar first needs it, not linked
# (src/convert/archive_calls.h says why), by its soname: CV_LIBARCHIVE_SONAME,
# taken from the file that the link name leads to (libarchive.so.13.6.2 gives
# libarchive.so.13).  Its headers are still needed: LibArchive_INCLUDE_DIRS.
find_package(LibArchive REQUIRED)
file(REAL_PATH "${LibArchive_LIBRARIES}" CV_LIBARCHIVE_FILE)
get_filename_component(CV_LIBARCHIVE_FILE "${CV_LIBARCHIVE_FILE}" NAME)
string(REGEX MATCH "^libarchive\\.so\\.[0-9]+" CV_LIBARCHIVE_SONAME "${CV_LIBARCHIVE_FILE}")
if(NOT CV_LIBARCHIVE_SONAME)
  message(FATAL_ERROR "no soname in the name of ${LibArchive_LIBRARIES} (${CV_LIBARCHIVE_FILE})")
endif()

# What a target that compiles src/convert/ needs to build against the
# headers and load the library (it links ${CMAKE_DL_LIBS} with the others).
function(cv_load_libarchive target)
  target_include_directories(${target} PRIVATE ${LibArchive_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE CV_LIBARCHIVE_SONAME="${CV_LIBARCHIVE_SONAME}")
endfunction()
