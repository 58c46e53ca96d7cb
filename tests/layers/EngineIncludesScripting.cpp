// A layer probe (see CMakeLists.txt): an engine source including a header of
// the script runtime above it. It must not compile.
#include "Engine/TavrinString.h"
#include "Scripting/Resource.h"
