// The entry point of every GoogleTest program that has no main of its own.

#include <gtest/gtest.h>

#include "pelvane/testing/process_end.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pelvane::test_support::end_test_process(RUN_ALL_TESTS());
}
