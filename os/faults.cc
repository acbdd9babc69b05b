// The test hooks' one definition (os/faults.h): none set, and the two calls
// a test can take over as the platform makes them.
#include "os/faults.h"

#ifdef OS_FAULT_HOOKS
namespace os {
int (*faults::rename)(const char *, const char *) = nullptr;
int (*faults::rename_noreplace)(const char *, const char *) = nullptr;
int (*faults::link)(const char *, const char *) = nullptr;
int (*faults::after_link)(const char *, const char *) = nullptr;
int (*faults::placeholder)(const char *, faults::placeholder_step) = nullptr;
int (*faults::remove_name)(const char *) = nullptr;
int (*faults::look_up)(const char *) = nullptr;
int (*faults::lock_directory)(const char *) = nullptr;
int (*faults::open_append)(const char *) = nullptr;
int (*faults::list_entry)(const char *, std::size_t) = nullptr;
int (*faults::set_record)(const char *) = nullptr;
int (*faults::remove_record)(const char *) = nullptr;
int (*faults::read_record)(const char *) = nullptr;
int (*faults::read_back)(const char *) = nullptr;
int (*faults::cut_back)(const char *) = nullptr;
int (*faults::sync_directory)(const char *) = nullptr;
int (*faults::sync_file_system)(const char *) = nullptr;
int (*faults::fsync)(std::intptr_t) = real_fsync;
int (*faults::close)(std::intptr_t) = real_close;
}  // namespace os
#endif
