#pragma once

// The transaction records kept in the runtime directory and their JSON forms:
//   transaction.active.json   ActiveTransaction (present while a transaction is open)
//   transaction.last.json     TransactionSummary (the transaction that finished last)
//   snapshots/<id>/manifest.json  TransactionManifest, beside one "<file id>.bak" per backup
// Records are written in their key order, pretty with a two-space indent and one final newline.
// On reading, unknown keys are ignored, a repeated key or a missing required key fails, and null
// counts as absent for the optional keys. schemaVersion is not checked here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::transaction {

inline constexpr std::uint8_t kTransactionSchemaVersion = 2;
inline constexpr const char* kActiveRecordName = "transaction.active.json";
inline constexpr const char* kLastRecordName = "transaction.last.json";
inline constexpr const char* kSnapshotsDirName = "snapshots";
inline constexpr const char* kManifestName = "manifest.json";
// Locked (flock) by the transaction that runs in the root, from begin to its end.
inline constexpr const char* kLockFileName = "transaction.lock";

enum class TransactionStatus { snapshot_created, writing, committed, rolled_back, rollback_failed };

const char* to_string(TransactionStatus status);
// Exact match of the five strings; anything else is none.
std::optional<TransactionStatus> parse_transaction_status(std::string_view text);

struct SnapshotFile {
  std::string id;
  std::string target_path;  // lossy UTF-8 text of the path
  bool existed = false;
  std::optional<std::string> backup_file;  // "<id>.bak", exactly when existed
  std::optional<std::string> sha256;       // lower-case hex of the backed-up bytes, exactly when existed
  // "writtenSha256": the SHA-256 of each content this transaction was about to leave in the file,
  // recorded (durably) before each write; a file holding one of them, or the backup, holds only what
  // the program left there. Empty from begin on; none in records of versions that did not keep it.
  std::optional<std::vector<std::string>> written_sha256;
  // "replacedSha256": the SHA-256 of what each of those writes replaced ("none": no file), recorded
  // with it: when each is the backup's or one of `written_sha256`, no write took in another
  // program's text. Empty from begin on; none in records of versions that did not keep it.
  std::optional<std::vector<std::string>> replaced_sha256;

  bool operator==(const SnapshotFile&) const = default;
};

struct TransactionManifest {
  std::uint8_t schema_version = kTransactionSchemaVersion;
  std::string transaction_id;
  std::string operation;
  std::string created_at;
  std::string created_order;  // nanoseconds since the epoch as decimal text; empty when absent on disk
  std::string app_version;
  TransactionStatus status = TransactionStatus::snapshot_created;
  std::vector<SnapshotFile> files;
  std::optional<std::string> completed_at;
  std::optional<std::string> failure;

  bool operator==(const TransactionManifest&) const = default;
};

struct ActiveTransaction {
  std::uint8_t schema_version = kTransactionSchemaVersion;
  std::string transaction_id;
  std::string manifest_path;

  bool operator==(const ActiveTransaction&) const = default;
};

struct TransactionSummary {
  std::uint8_t schema_version = kTransactionSchemaVersion;
  std::string transaction_id;
  std::string operation;
  TransactionStatus status = TransactionStatus::snapshot_created;
  std::string manifest_path;
  std::optional<std::string> completed_at;
  std::optional<std::string> failure;

  bool operator==(const TransactionSummary&) const = default;
};

core::OrderedJson to_json(const TransactionManifest& record);
core::OrderedJson to_json(const ActiveTransaction& record);
core::OrderedJson to_json(const TransactionSummary& record);

// Parses record text (one JSON object, optionally followed by white space). The error is the
// reader's description of the fault.
template <class Record>
core::Result<Record> parse_record(std::string_view text);

// Pretty JSON + newline through managed_write, owner-only (0600).
// Failures: "生成 JSON 失败: {}", "校验 JSON 失败: {}", or the atomic write's text.
template <class Record>
core::Status write_json(const std::filesystem::path& path, const Record& record);

// Failures: "读取 {} 失败: {}" (missing, unreadable, a directory), "解析 {} 失败: {}".
template <class Record>
core::Result<Record> read_json(const std::filesystem::path& path);

// Where the records of a transaction root lie.
inline std::filesystem::path active_record_path(const std::filesystem::path& root) { return root / kActiveRecordName; }
inline std::filesystem::path last_record_path(const std::filesystem::path& root) { return root / kLastRecordName; }
inline std::filesystem::path snapshots_dir(const std::filesystem::path& root) { return root / kSnapshotsDirName; }
inline std::filesystem::path lock_file_path(const std::filesystem::path& root) { return root / kLockFileName; }

}  // namespace tessaly::transaction
