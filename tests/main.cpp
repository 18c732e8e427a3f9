// The tests' entry: runs a scenario when started as a child of the tests, else the tests.
#include <gtest/gtest.h>

#include "support/child.h"

int main(int argc, char** argv) {
  if (auto status = resort::test::RunScenarioIfAsked(argc, argv)) return *status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
