/*
 * Checks that the updater fails quietly without a loadable module, and that a real one is started
 * once and receives the command.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "nalvo/client/player_updater.h"

namespace nalvo::client {
namespace {

TEST(PlayerUpdater, WithoutTheModuleTheCommandOnlyReportsNoUpdater) {
  PlayerUpdater updater("/nonexistent/libvesk-updater.so");
  EXPECT_FALSE(updater.install());
  EXPECT_FALSE(updater.check_for_updates());
  EXPECT_FALSE(updater.installed());
  PlayerUpdater not_a_module("/etc/hostname");
  EXPECT_FALSE(not_a_module.check_for_updates());
}

TEST(PlayerUpdater, TheModuleStartsOnceAndTakesTheCommand) {
  PlayerUpdater updater(UPDATER_MODULE_PATH);
  ASSERT_TRUE(updater.install());
  ASSERT_TRUE(updater.install());
  ASSERT_TRUE(updater.check_for_updates());
  // RTLD_NOLOAD gives a handle only if the module is already loaded, so the counts come from the
  // instance the updater is using. Two installs and one check must leave 1 and 1.
  void* module = ::dlopen(UPDATER_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  const auto counts = reinterpret_cast<int* (*)()>(::dlsym(module, "vesk_test_updater_counts"))();
  EXPECT_EQ(counts[0], 1) << "one updater however often install runs";
  EXPECT_EQ(counts[1], 1);
  ::dlclose(module);
}

}  // namespace
}  // namespace nalvo::client
