// Ending the process.
#pragma once

namespace posnode {

// Ends the process at once with `status`. Nothing is closed or flushed:
// the service holds no buffered output, and devices, sockets and the broker
// connection are released by the exit itself. Safe from any thread.
[[noreturn]] void ExitProcess(int status);

}  // namespace posnode
