// A test run once per real AWK engine (mawk, original-awk, busybox), each
// in a scratch directory of its own; an engine that is not installed is
// skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A subclass that sets up more calls this first and stops when
  // IsSkipped() or HasFatalFailure().
  void SetUp() override {
    engine = engine_program(GetParam(), dir.path);
    if (engine.empty()) GTEST_SKIP() << GetParam() << " is not installed";
  }

  ScratchDir dir;
  std::string engine;  // the engine to run, as engine_program gives it
};
