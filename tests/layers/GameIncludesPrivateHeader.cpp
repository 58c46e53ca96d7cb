// A layer probe (see CMakeLists.txt): a game source including a header that
// networking keeps to itself. It must not compile.
#include "GTAServer.h"
#include "Network/ENetSystem.h"
#include "Network/Address.h"
