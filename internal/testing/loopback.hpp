// A listening socket on 127.0.0.1 at a free port, for the test servers that
// speak to their clients byte by byte.
#pragma once

namespace tesk::testing {

// A socket (closed on exec) bound to 127.0.0.1 at a port the system chose
// and listening with `backlog`; the port in `*port`. A failed expectation,
// and -1, when the system refuses.
int ListenOnLoopback(int backlog, int* port);

}  // namespace tesk::testing
