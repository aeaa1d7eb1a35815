# Run by `cmake --install`: writes the systemd units for the prefix being
# installed to (CMAKE_INSTALL_PREFIX is only known then: --prefix may differ
# from the one configured) and installs them. DESTDIR is not part of the
# paths in the units; file(INSTALL) adds it to the destination.
# Set before: VSC_UNIT_SOURCE_DIR, VSC_UNIT_BINARY_DIR and, as configured
# (relative to the prefix or absolute), VSC_UNIT_LIBEXECDIR, VSC_UNIT_DOCDIR
# and VSC_UNIT_DIR.
foreach(dir LIBEXECDIR DOCDIR DIR)
  if(IS_ABSOLUTE "${VSC_UNIT_${dir}}")
    set(full_${dir} "${VSC_UNIT_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${VSC_UNIT_${dir}}")
  endif()
endforeach()
set(VSC_UNIT_HOST "${full_LIBEXECDIR}/tqagent/ods-host")
set(VSC_UNIT_DOCDIR "${full_DOCDIR}")
# One folder per prefix, so installs to several prefixes at once do not
# write each other's units.
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(generated "${VSC_UNIT_BINARY_DIR}/${prefix_key}")
foreach(unit ods-host.service ods-host.socket)
  configure_file("${VSC_UNIT_SOURCE_DIR}/${unit}.in" "${generated}/${unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${full_DIR}" TYPE FILE
     FILES "${generated}/ods-host.service" "${generated}/ods-host.socket")
