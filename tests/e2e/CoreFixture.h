// The fixture of the end-to-end tests of the interface core: a gateway
// emulator in the process, the core initialised with a host configuration
// that records traces and status changes, and started (taken down after
// each test).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "GatewayEmulator.h"
#include "ZRInterM.h"
#include "base/ResultCodes.h"
#include "common/E2eSupport.h"
#include "core/CoreState.h"

namespace e2e {

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartAll(e2e::HostConfig()); }
  void TearDown() override {
    ZRI_Stop();
    ZRI_Cleanup();
    gateway_.reset();
    ResetCoreConfig();
  }

  void StartAll(InterfaceConfig config) {
    {
      std::lock_guard<std::mutex> g(e2e::TheRecorder().lock);
      e2e::TheRecorder().traces.clear();
      e2e::TheRecorder().statuses.clear();
    }
    gateway_ = std::make_unique<CGatewayEmulator>();
    std::string error;
    ASSERT_TRUE(gateway_->Start(&error)) << error;
    ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
    ASSERT_EQ(ZRI_Start(), ZRI_OK);
    e2e::UseCompanyKey();
    std::lock_guard<std::mutex> g(e2e::TheRecorder().lock);
    e2e::TheRecorder().statuses.clear();
  }

  // Ends what SetUp started and starts again, with a fresh gateway, on
  // the given configuration.
  void Restart(const InterfaceConfig& config) {
    ZRI_Stop();
    ZRI_Cleanup();
    gateway_.reset();
    StartAll(config);
  }

  int Open(int protocol, int timeout = -2) {
    ConnectParams params = e2e::ParamsFor(gateway_->Port());
    return ZRI_Open(0, &params, protocol, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, timeout);
  }

  int Request(const char* request, int clearFlag = 1, int timeout = 3000) {
    return ZRI_SendAndWait(0, clearFlag, request, reply_, nullptr, timeout);
  }

  std::unique_ptr<CGatewayEmulator> gateway_;
  char answer_[8193] = {};
  char reply_[8192] = {};
};

}  // namespace e2e
