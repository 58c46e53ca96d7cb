// A layer probe (see CMakeLists.txt): a server core source including a header
// of the game above it. It must not compile.
#include "BaseServer.h"
#include "GTAServer.h"
