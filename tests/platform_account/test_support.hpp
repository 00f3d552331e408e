/*
 * Gives platform account tests a home directory, a session store and a platform service of their
 * own. SetUp first points the environment at the temporary directory and the fake service, then
 * resolves the runtime directory. store_session, envelope and item build on that directory, so
 * they are usable only once SetUp has run.
 */
#pragma once

// A temporary HOME (and secret store) with a loopback platform named by TESSALY_PLATFORM_API_BASE.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "platform/linux/file_secret_backend.hpp"
#include "platform_account/platform_client.hpp"
#include "platform_account/platform_session.hpp"
#include "router/test_support.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::platform_account::testing {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::FakeSecretBackend;
using fakes::RecordedRequest;
using transaction::testing::read_bytes;
using transaction::testing::write_bytes;

inline constexpr const char* kProfileWire =
    R"({"id":"u1","email":"a@example.com","name":"Ann","plan":"free","plan_expires_at":null,"referral_code":"R1"})";

inline PlatformProfileV1 sample_profile() {
  return PlatformProfileV1{"u1", "a@example.com", "Ann", "free", std::nullopt, "R1"};
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // without a listening service.
    ASSERT_GT(platform_.port(), 0);
    env_.set("HOME", home_.path().string());
    env_.set("XDG_DATA_HOME", (home_.path() / ".local/share").string());
    ::unsetenv("USERPROFILE");
    env_.set("TESSALY_PLATFORM_API_BASE", platform_.origin());
    runtime_ = core::resolve_paths().value().runtime;
  }

  // A session stored the way login stores it, in the file store or `backend`.
  void store_session(const std::string& token = "tok-1", PlatformProfileV1 profile = sample_profile()) {
    // The assertion returns from this helper alone; the calling test carries on unless it checks
    // for a fatal failure itself.
    ASSERT_TRUE(persist_session(runtime_, PlatformSession{token, std::move(profile)}).ok());
  }

  fs::path envelope() const { return session_file(runtime_); }
  // The file-store item behind the session slot.
  fs::path item() const {
    return home_.path() / ".local/share/tessaly-keychain" /
           platform::FileSecretBackend::item_file_name("tessaly", session_slot(runtime_));
  }
  std::vector<RecordedRequest> requests() const { return platform_.requests(); }

  // Members are destroyed in reverse order, so env_ goes last, after the service and the directory
  // that its values name.
  router::testing::ScopedEnv env_{{"HOME", "USERPROFILE", "XDG_DATA_HOME", "TESSALY_PLATFORM_API_BASE"}};
  transaction::testing::TempDir home_;
  FakeModelService platform_;
  fs::path runtime_;
};

}  // namespace tessaly::platform_account::testing
