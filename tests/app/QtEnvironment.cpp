#include <gtest/gtest.h>

#include "platform/TApplication.h"

namespace {
// The window tests need one application object for the whole run, created before the
// first test and living in the main thread.
class TQtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    fApp = std::make_unique<TApplication>(argc, argv);
  }
  void TearDown() override { fApp.reset(); }

 private:
  std::unique_ptr<TApplication> fApp;
};

const bool kRegistered = (testing::AddGlobalTestEnvironment(new TQtEnvironment), true);
}  // namespace
