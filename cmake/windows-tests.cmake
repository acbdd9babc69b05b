# The Windows-only test cases (case-insensitive names, '\' and drives,
# UTF-8 names, errorlevel 255 as cmd.exe sees it), included from
# tests/CMakeLists.txt in Windows builds.
mailtools_test(windows_test test_helpers mailbox os_layer_faults)
target_compile_definitions(windows_test PRIVATE SEQFIX_PATH="$<TARGET_FILE:seqfix>"
                                                GULPIT_PATH="$<TARGET_FILE:gulpit>")
add_dependencies(windows_test seqfix gulpit)
