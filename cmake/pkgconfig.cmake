# Run by `cmake --install`: writes cvpack.pc for the prefix being installed
# to and installs it (DESTDIR, when set, goes in front as for every file).
#   CV_PC_TEMPLATE  cvpack.pc.in          CV_PC_STAGE  where to write it first
#   CV_LIBDIR, CV_INCLUDEDIR  the folders, relative to the prefix or absolute
#   CV_VERSION      the project's version
set(CV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CV_${kind}}")
    set(CV_PC_${kind} "${CV_${kind}}")
    set(CV_FULL_${kind} "${CV_${kind}}")
  else()
    set(CV_PC_${kind} "\${prefix}/${CV_${kind}}")
    set(CV_FULL_${kind} "${CMAKE_INSTALL_PREFIX}/${CV_${kind}}")
  endif()
endforeach()
configure_file("${CV_PC_TEMPLATE}" "${CV_PC_STAGE}/cvpack.pc" @ONLY)
file(INSTALL "${CV_PC_STAGE}/cvpack.pc" DESTINATION "${CV_FULL_LIBDIR}/pkgconfig")
