// For the service's tests: a box provisioned at the backend stand-in.
#pragma once

#include <gtest/gtest.h>

#include "api/api.h"
#include "posnode/config.h"
#include "posnode/provisioning.h"
#include "tarn-core-sim/simulator.h"
#include "testing/temp_dir.h"

namespace posnode::core {

// Registers and activates a box at `backend` and stores what a provisioned
// box holds in `dir`'s "posnode.conf".
inline Config ProvisionBox(sim::Simulator& backend, const testing::TempDir& dir) {
  auto client = *api::NewClient(backend.url(), "");
  auto box = **CreatePosnodeInCore(client);
  EXPECT_TRUE(backend.Activate(box.ActivationCode).has_value());
  Config config{.ConnectionString = "",
                .PosnodeId = box.PosnodeUid,
                .Identifier = box.DeviceIdentifier,
                .ActivationCode = box.ActivationCode};
  config.ConnectionString = *GetConnectionString(client, config);
  config.Token = *GetApiToken(client, config);
  dir.Write("posnode.conf", *FormatConfigFile(config));
  return config;
}

}  // namespace posnode::core
