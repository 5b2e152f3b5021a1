/*
 * Ends via std::_Exit, skipping atexit handlers and static destructors.
 */
#include "base/exit.h"

#include <cstdlib>

namespace posnode {

void ExitProcess(int status) { std::_Exit(status); }

}  // namespace posnode
