# Run by CPack on the staged files before it builds the package, as Debian's
# own tools finish a package: compresses the manual pages and the changelog
# (gzip -9, no name or time stamp, so the package is the same from build to
# build), drops the compiler's notes from the stripped program and adds the
# overrides of lintian.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE docs "${root}/*/share/man/man*/*.[1-9]"
  "${root}/*/share/doc/*/changelog")
foreach(doc ${docs})
  execute_process(COMMAND gzip -9nf "${doc}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${doc}: ${rc}")
  endif()
endforeach()
file(GLOB programs "${root}/*/bin/*")
foreach(program ${programs})
  execute_process(COMMAND objcopy --remove-section=.comment
    --remove-section=.note "${program}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${program}: ${rc}")
  endif()
endforeach()
# The tags lintian is told to pass over, each with its reason.
set(overrides "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_PAKO_LINTIAN_OVERRIDES}" "${overrides}/pako")
# The modes Debian expects, whatever the umask of the build or the modes of
# the checkout (a umask of 002 leaves both group-writable): directories and
# the program 0755, every other file 0644.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
foreach(entry ${entries})
  list(FIND programs "${entry}" program)
  if(IS_DIRECTORY "${entry}" OR program GREATER -1)
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
