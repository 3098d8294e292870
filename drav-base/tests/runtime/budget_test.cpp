#include <gtest/gtest.h>
#include "drav_base/runtime/budget.h"
using namespace drav_base::runtime;
TEST(Budget, Placeholder) { EXPECT_EQ(scale_thread_budget(10, 16), (ThreadBudget{4, 9, 3})); }
