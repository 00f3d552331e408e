/*
 * Checks how protect_named_bytes and unprotect_named_bytes put a secret into a store under a slot
 * name and get it back. Protecting returns the bytes and the storage kind, and unprotecting takes
 * that pair again with the slot to choose between the payload and the store. Three tests hand in a
 * FakeSecretBackend, whose items, counters and planned failures show which store calls were made.
 * The last one leaves the store out and looks at the file that the default store writes.
 */
#include "secrets/named_secrets.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/fake_secret_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/linux/file_secret_backend.hpp"

namespace tessaly::secrets {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using platform::SecretStatus;

TEST(NamedSecrets, StoringTwiceKeepsOneItemWithTheSecondValue) {
  fakes::FakeSecretBackend store;
  auto first = protect_named_bytes("platform-session-ab", "one", store);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->bytes, "");
  EXPECT_EQ(first->storage, "keychain");
  // The second call tries to add again, the store refuses the duplicate, and the value then goes
  // in as an update. That is why the counts end at adds 2 and updates 1.
  ASSERT_TRUE(protect_named_bytes("platform-session-ab", "two", store).ok());

  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ((store.items[{"tessaly", "platform-session-ab"}]), "two");
  EXPECT_EQ(store.adds, 2);
  EXPECT_EQ(store.updates, 1);
  auto back = unprotect_named_bytes("platform-session-ab", "", "keychain", store);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "two");
}

TEST(NamedSecrets, FailuresGiveTheKeychainTexts) {
  {
    fakes::FakeSecretBackend store;
    // The last slot is U+3000 in UTF-8, so blank covers Unicode white space too. The check runs
    // before the store is asked, which keeps adds at 0.
    for (const char* slot : {"", "  ", "\xE3\x80\x80"}) {
      auto r = protect_named_bytes(slot, "x", store);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Secret slot is empty");
    }
    EXPECT_EQ(store.adds, 0);
  }
  {
    fakes::FakeSecretBackend store;
    store.fail_add = SecretStatus::Io;
    auto r = protect_named_bytes("s", "x", store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keychain write failed: I/O error.");
    EXPECT_EQ(store.updates, 0) << "only a duplicate turns into an update";
  }
  {
    fakes::FakeSecretBackend store;
    // Seeding the item makes the add a duplicate, which is what leads to the update that fails
    // here.
    store.items[{"tessaly", "s"}] = "old";
    store.fail_update = SecretStatus::WritePermission;
    auto r = protect_named_bytes("s", "new", store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keychain write failed: Write permissions error.");
    EXPECT_EQ((store.items[{"tessaly", "s"}]), "old");
  }
  {
    fakes::FakeSecretBackend store;
    auto never_written = unprotect_named_bytes("s", "", "keychain", store);
    ASSERT_FALSE(never_written.ok());
    EXPECT_EQ(never_written.error(), "Keychain read failed: The specified item could not be found in the keychain.");
    // With the item in place, the second error has to come from the planned read failure and not
    // from a missing item.
    store.items[{"tessaly", "s"}] = "v";
    store.fail_read = SecretStatus::Decode;
    auto unreadable = unprotect_named_bytes("s", "", "keychain", store);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "Keychain read failed: Unable to decode the provided data.");
  }
}

TEST(NamedSecrets, UnprotectByKind) {
  fakes::FakeSecretBackend store;
  store.items[{"tessaly", "slot"}] = "from-store";
  struct Case {
    const char* kind;
    const char* want;
    const char* error;
  };
  // Kinds are matched by exact spelling, and the empty kind counts as plain, which hands the
  // payload back as it is.
  const Case cases[] = {
      {"", "payload", nullptr},
      {"plain", "payload", nullptr},
      {"keychain", "from-store", nullptr},
      {"dpapi", nullptr, "DPAPI is only available on Windows"},
      {"Keychain", nullptr, "Unsupported secret storage: Keychain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = unprotect_named_bytes("slot", "payload", c.kind, store);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(store.reads, 1) << "only the kind keychain asks the store";
}

TEST(NamedSecrets, DefaultStoreLivesUnderXdgDataHome) {
  // The variable has to be set before the calls that leave out the store, or the items would land
  // in the user's own data directory.
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ASSERT_TRUE(protect_named_bytes("account-snapshot-1", "{\"a\":1}").ok());
  ASSERT_TRUE(protect_named_bytes("account-snapshot-1", "{\"a\":2}").ok());
  const fs::path item =
      dir.path() / "tessaly-keychain" / platform::FileSecretBackend::item_file_name("tessaly", "account-snapshot-1");
  struct stat st {};
  ASSERT_EQ(::stat(item.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = unprotect_named_bytes("account-snapshot-1", "", "keychain");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "{\"a\":2}");
}

}  // namespace
}  // namespace tessaly::secrets
