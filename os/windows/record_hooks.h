// Test builds only: what the Windows layer's tests may put in place of the
// system's answers about where a mailbox's undo record can be kept
// (os/windows/record_windows.cc, "Where the undo record is kept").
#pragma once

#ifdef OS_FAULT_HOOKS
namespace os::windows::faults {
// Consulted in place of the volume's FILE_NAMED_STREAMS flag for the mailbox
// `name`: 1 takes the volume for one with named streams, 0 for one without,
// and -1 asks the volume. (Under wine, which keeps no streams, 1 makes the
// layer use "MAILBOX:gulpit-undo" as the stream's name, which wine gives to
// an ordinary file beside the mailbox.)
extern int (*named_streams)(const char *name);
}  // namespace os::windows::faults
#endif
