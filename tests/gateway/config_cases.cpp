#include <gtest/gtest.h>
#include "GatewayConfig.h"
TEST(GatewayConfig, Placeholder) {}
