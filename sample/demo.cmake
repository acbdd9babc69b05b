# Runs the bundled sample: renumbers the spool's vorn.* mail files, then
# delivers message.txt into a mailbox beside them. Called by the `demo`
# target with SEQFIX, GULPIT and DEMO (the copy of sample/ in the build tree).
function(show_spool title)
  file(GLOB names RELATIVE ${DEMO}/spool ${DEMO}/spool/*)
  list(SORT names)
  string(REPLACE ";" " " names "${names}")
  message("${title}: ${names}")
endfunction()

show_spool("spool before")
message("\$ seqfix vorn")
execute_process(COMMAND ${SEQFIX} vorn WORKING_DIRECTORY ${DEMO}/spool RESULT_VARIABLE status)
message("exit status ${status}")
show_spool("spool after")
foreach(n 1 2 3)
  file(STRINGS ${DEMO}/spool/vorn.${n} subject REGEX "^Subject:")
  message("  vorn.${n}: ${subject}")
endforeach()

foreach(round 1 2)
  message("\$ gulpit vorn.mbox < message.txt")
  execute_process(COMMAND ${GULPIT} vorn.mbox WORKING_DIRECTORY ${DEMO}/spool
                  INPUT_FILE ${DEMO}/message.txt RESULT_VARIABLE status)
  message("exit status ${status}")
endforeach()
file(SIZE ${DEMO}/spool/vorn.mbox size)
file(READ ${DEMO}/spool/vorn.mbox mbox)
message("vorn.mbox now holds two deliveries, ${size} bytes of CR LF text:\n${mbox}")
