# tavix_write_pkg_config(<template> <output>): writes tavix.pc, run by the
# install step. Reads TAVIX_PC_PREFIX (the prefix the install puts the files
# under), TAVIX_PC_LIBDIR and TAVIX_PC_INCLUDEDIR (relative to the prefix,
# or absolute) and TAVIX_PC_VERSION.
function(tavix_write_pkg_config template output)
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${TAVIX_PC_${kind}}")
      set(TAVIX_PC_${kind}_PATH "${TAVIX_PC_${kind}}")
    else()
      set(TAVIX_PC_${kind}_PATH "\${prefix}/${TAVIX_PC_${kind}}")
    endif()
  endforeach()
  configure_file("${template}" "${output}" @ONLY)
endfunction()
