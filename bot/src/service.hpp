#pragma once
// The running service: database and schema, the manager, the public server with the log and
// sign-in routes, and the operations endpoints on their own address.
//
// Start-up order: connect and migrate (a failure stops start-up), discover the OpenID provider,
// bind both listeners, then report ready. SIGINT or SIGTERM stops both servers gracefully.

#include "settings.hpp"

namespace bot {

// Blocks until the service stops; the process's exit code.
int run_service(const Settings& settings);

}  // namespace bot
