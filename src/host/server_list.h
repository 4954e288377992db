// The lock of the process-wide server list (ServerList), private to host: the front ends reach
// servers through ServerDirectory (server_directory.h), which takes it inside, and
// scripts/check-floors keeps them from naming it. A plain mutex: the functions that need it held
// say so with REQUIRES and never take it again (docs/THREADS.md).
#pragma once

#include "base/mutex.h"

namespace host {

// Guards the list of running servers, each server's running state, runtime parts and statistics
// cell, and the statistics table; taken before any lock of a server (client list, channel tree)
// and before the account store.
inline base::Mutex g_server_list_mutex;

}  // namespace host
