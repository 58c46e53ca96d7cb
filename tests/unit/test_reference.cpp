#include <gtest/gtest.h>
#include "Engine/TavrinReference.h"
