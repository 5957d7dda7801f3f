/*
 * Checks inside the test process that an application keeps the configuration it was given, or the
 * defaults, and that closing its listener ends Run.
 */
#include "core/sftp/sftp.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::core::sftp {
namespace {

TEST(Application, KeepsItsConfigurationAndRegistryAndStopsRunningWhenTheListenerCloses) {
  Config config;
  config.Debug = false;
  config.Host = "127.0.0.1";
  config.Port = 0;
  config.MaxAuthTries = 3;
  auto app = New(config);
  EXPECT_EQ(app->GetConfig(), config);
  EXPECT_EQ(app->Events(), app->Events());
  EXPECT_EQ(app->BasicServerConfig().maxAuthTries, 3);

  ASSERT_FALSE(app->InitListen());
  std::thread run([&] { app->Run(); });
  // May come before or after Run starts accepting; Run has to return either way, or join would
  // hang.
  app->CloseListen();
  run.join();  // Run returned: accepting failed for good
}

TEST(Application, EmptyListGivesTheDefaults) {
  auto app = New();
  EXPECT_EQ(app->GetConfig(), Config{});
}

}  // namespace
}  // namespace corvane::core::sftp
