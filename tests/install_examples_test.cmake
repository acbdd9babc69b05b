# The installed examples name the installed programs: an install under the
# prefix /usr/local (with a DESTDIR, as a staged install makes it) gives
# /usr/local/bin/gulpit and /usr/local/share/doc/... in the hook-ups and
# the units, and one under /usr the files of examples/ byte for byte, as
# the Debian package holds them.
#   cmake -DBUILD=DIR -DSOURCE=DIR -DOUT=DIR -P install_examples_test.cmake
file(REMOVE_RECURSE "${OUT}")
foreach(prefix /usr/local /usr)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${OUT}/staged${prefix}
            ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix ${prefix} failed: ${status}")
  endif()
endforeach()

set(local ${OUT}/staged/usr/local/usr/local/share/doc/waffle-mail-tools/examples)
set(usr ${OUT}/staged/usr/usr/share/doc/waffle-mail-tools/examples)
foreach(f postfix/master.cf exim4/transport systemd/gulpit-settle.service)
  file(READ ${local}/${f} text)
  if(NOT text MATCHES "/usr/local/bin/gulpit" OR text MATCHES "[^l]/usr/bin/gulpit")
    message(FATAL_ERROR "${f} installed under /usr/local does not name /usr/local/bin/gulpit:\n${text}")
  endif()
endforeach()
file(READ ${local}/systemd/seqfix-nightly.service text)
if(NOT text MATCHES "cp /usr/local/share/doc/waffle-mail-tools/examples/systemd/")
  message(FATAL_ERROR "systemd/seqfix-nightly.service under /usr/local names another doc directory:\n${text}")
endif()

file(GLOB_RECURSE examples RELATIVE ${SOURCE}/examples ${SOURCE}/examples/*)
foreach(f ${examples})
  file(SHA256 ${SOURCE}/examples/${f} want)
  file(SHA256 ${usr}/${f} got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "examples/${f} installed under /usr is not the file in examples/")
  endif()
endforeach()
message(STATUS "the examples name /usr/local/bin under /usr/local, and are examples/ under /usr")
