#pragma once
// A private runtime per test, so tests never share workers or queued work.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "drav_base/runtime/runtime.h"

namespace drav_base::runtime {

class RuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override { rt->shutdown_timeout(std::chrono::seconds(5)); }
  std::shared_ptr<Runtime> rt = Runtime::create({.worker_threads = 4, .max_blocking_threads = 4});
};

}  // namespace drav_base::runtime
