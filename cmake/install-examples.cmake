# Run by the install (package/CMakeLists.txt): copies the examples into
# MAILTOOLS_STAGED, naming the programs and the documentation where this
# install puts them. The files in examples/ name the Debian package's
# places, /usr/bin and /usr/share/doc/waffle-mail-tools; under the prefix
# /usr the copies are those files byte for byte.
#   MAILTOOLS_EXAMPLES  the examples/ directory of the source tree
#   MAILTOOLS_STAGED    where the copies go, in the build tree
#   MAILTOOLS_FILES     the examples, relative to both
#   MAILTOOLS_BINDIR, MAILTOOLS_DOCDIR  as configured (relative to the
#                       prefix unless absolute)
# CMAKE_INSTALL_PREFIX is the install's own (`cmake --install --prefix`).
foreach(dir BINDIR DOCDIR)
  set(path "${MAILTOOLS_${dir}}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(installed_${dir} "${path}")
endforeach()
foreach(f ${MAILTOOLS_FILES})
  file(READ "${MAILTOOLS_EXAMPLES}/${f}" text)
  string(REPLACE "/usr/bin/gulpit" "${installed_BINDIR}/gulpit" text "${text}")
  string(REPLACE "/usr/bin/seqfix" "${installed_BINDIR}/seqfix" text "${text}")
  string(REPLACE "/usr/share/doc/waffle-mail-tools" "${installed_DOCDIR}" text "${text}")
  file(WRITE "${MAILTOOLS_STAGED}/${f}" "${text}")
endforeach()
