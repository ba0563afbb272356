#include "Helpers.h"
#include <gtest/gtest.h>
