// The fixture of the tests of the exported B2C functions: a gateway emulator
// in the process for one company and customer, known settings, and the
// interface set up and started (and taken down after each test).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "GatewayEmulator.h"
#include "ZRInterB2C.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"

namespace e2e {

inline constexpr const char* kB2cCompany = "Velvet Harbour Futures";

class B2cFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayOptions options;
    options.company = kB2cCompany;
    options.users = {{"CUST001", "secret"}};
    gateway_ = std::make_unique<CGatewayEmulator>(options);
    std::string error;
    ASSERT_TRUE(gateway_->Start(&error)) << error;
    std::strcpy(g_settings.szDllId1, "4711");
    std::strcpy(g_settings.szDllId2, "-12");
    std::strcpy(g_settings.szOrderType, "7");
    ASSERT_EQ(ZRI_InitSystem_B2C(), ZRI_OK);
    ASSERT_EQ(ZRI_Start_B2C(), ZRI_OK);
  }
  void TearDown() override {
    ZRI_Close_B2C();
    ZRI_Stop_B2C();
    ZRI_CleanUp_B2C();
    gateway_.reset();
  }

  std::unique_ptr<CGatewayEmulator> gateway_;
};

}  // namespace e2e
