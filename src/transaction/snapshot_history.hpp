#pragma once

// The bound on the history of snapshots. Each transaction leaves its snapshot folder (a copy of
// config.toml and of the key then in use among them); a commit keeps what the restores reach and
// the newest few others, and removes the rest, of both backup schemes.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "transaction/managed_files.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::transaction {

// How many snapshots besides those the restores reach a commit keeps, of each scheme.
inline constexpr std::size_t kKeptOtherSnapshots = 20;

// The order of snapshots: createdOrder as a number-like text (shorter is smaller, then bytes),
// then createdAt bytes. A manifest without createdOrder comes first.
bool created_before(const TransactionManifest& a, const TransactionManifest& b);

// Removes the snapshot folders of the root but these: `committed_id`'s (the transaction just
// committed: the newest committed one, which a restore goes back to), the oldest committed one
// (taken before the program's first change, which the settings from before the program come
// from), and the kKeptOtherSnapshots newest of the others. A folder whose manifest cannot be read
// counts as older than every other. Only folders named as transaction ids are touched; in each, the
// files and links go and then the folder, never anything below a folder in it. Only for the commit
// that still holds the root's lock, so that no other transaction begins meanwhile. Best effort:
// what cannot be removed stays for the next commit.
void prune_transaction_snapshots(const std::filesystem::path& root, std::string_view committed_id);

// Removes the records of the older numbered scheme in the root (the runtime folder) but the newest
// one (the one a restore falls back to) and the kKeptOtherSnapshots newest others, each with its
// copies beside the managed files of `files`; a copy that a kept record names too stays. Invalid
// records are left alone. Best effort, as above.
void prune_numbered_snapshots(const std::filesystem::path& root, const std::vector<ManagedFile>& files);

}  // namespace tessaly::transaction
