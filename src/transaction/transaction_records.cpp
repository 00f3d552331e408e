/*
 * Turns the three transaction records into JSON files and back. Writing goes from to_json through
 * pretty text and a trial parse to managed_write; reading goes from the file's bytes through
 * parse_record to a from_json specialization, which takes each key through Fields and stops at the
 * first fault. Faults travel as Result texts that gain the place in the record and then the file's
 * path on the way up. A key added to a record has to be added to both its to_json and its
 * from_json.
 */
#include "transaction/transaction_records.hpp"

#include <fmt/format.h>

#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::transaction {

namespace fs = std::filesystem;
using core::OrderedJson;

const char* to_string(TransactionStatus status) {
  switch (status) {
    case TransactionStatus::snapshot_created: return "snapshot_created";
    case TransactionStatus::writing: return "writing";
    case TransactionStatus::committed: return "committed";
    case TransactionStatus::rolled_back: return "rolled_back";
    case TransactionStatus::rollback_failed: return "rollback_failed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new status lacks its case.
  return "snapshot_created";
}

// Compares against to_string, so both directions share one spelling. A status missing from this
// list could be written but not read back.
std::optional<TransactionStatus> parse_transaction_status(std::string_view text) {
  for (auto s : {TransactionStatus::snapshot_created, TransactionStatus::writing, TransactionStatus::committed,
                 TransactionStatus::rolled_back, TransactionStatus::rollback_failed}) {
    if (text == to_string(s)) return s;
  }
  return std::nullopt;
}

namespace {

// An absent value leaves its key out instead of writing null.
void put_optional(OrderedJson& obj, const char* key, const std::optional<std::string>& value) {
  if (value) obj[key] = *value;
}

// Keys appear in the file in the order they are assigned here.
OrderedJson to_json(const SnapshotFile& f) {
  OrderedJson obj = OrderedJson::object();
  obj["id"] = f.id;
  obj["targetPath"] = f.target_path;
  obj["existed"] = f.existed;
  put_optional(obj, "backupFile", f.backup_file);
  put_optional(obj, "sha256", f.sha256);
  // A list that is present but empty is written as [], and so reads back as empty, not as absent.
  // The two differ in meaning: nothing written yet, against a record that did not keep the list.
  if (f.written_sha256) obj["writtenSha256"] = *f.written_sha256;
  if (f.replaced_sha256) obj["replacedSha256"] = *f.replaced_sha256;
  return obj;
}

// Typed reading of one JSON object, with descriptions that name the key at fault.
class Fields {
 public:
  // `obj` is held by reference and must outlive this reader. `where` is appended to each failure
  // text: " in files[2]" for a file entry, empty for a top-level object.
  Fields(const OrderedJson& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // A key present with null is returned as found; the typed readers then reject it by type. The
  // pointer leads into the parsed value, so it is valid only as long as that is.
  core::Result<const OrderedJson*> required(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return located(core::missing_field(key));
    return &*it;
  }
  // Absent and null both give nullptr, so callers need only one check.
  const OrderedJson* optional(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  core::Result<std::string> string(const char* key) const { return located(core::text_field(obj_, key)); }
  core::Result<std::optional<std::string>> optional_string(const char* key) const {
    return located(core::optional_text_field(obj_, key));
  }
  // Three outcomes: none for an absent or null key, the whole list, or a failure. One item that is
  // no string fails the list, so no partial one is returned.
  core::Result<std::optional<std::vector<std::string>>> optional_strings(const char* key) const {
    const OrderedJson* v = optional(key);
    if (v == nullptr) return std::optional<std::vector<std::string>>();
    if (!v->is_array()) return type_error(key, "a sequence", *v);
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) return type_error(key, "a sequence of strings", item);
      out.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
  }
  core::Result<bool> boolean(const char* key) const {
    TESSALY_TRY_ASSIGN(const OrderedJson* v, required(key));
    if (!v->is_boolean()) return type_error(key, "a boolean", *v);
    return v->get<bool>();
  }
  // The range is checked before the cast, since 258 would otherwise be cut to 2 and pass for the
  // current schema version. Integers out of range, such as 258 or -1, give "invalid value"; a
  // string or a fraction gives a type error.
  core::Result<std::uint8_t> u8(const char* key) const {
    TESSALY_TRY_ASSIGN(const OrderedJson* v, required(key));
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 255)
      return static_cast<std::uint8_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() || v->is_number_unsigned()) {
      return core::err(fmt::format("invalid value: {}, expected u8 for `{}`{}", v->dump(), key, where_));
    }
    return type_error(key, "u8", *v);
  }
  core::Result<TransactionStatus> status(const char* key) const {
    TESSALY_TRY_ASSIGN(std::string text, string(key));
    auto s = parse_transaction_status(text);
    if (!s) {
      // The names are spelled out in this text, so a new status must be added here too.
      return core::err(
          fmt::format("unknown variant `{}`, expected one of `snapshot_created`, `writing`, "
                      "`committed`, `rolled_back`, `rollback_failed` for `{}`{}",
                      text, key, where_));
    }
    return *s;
  }

 private:
  core::Error type_error(const char* key, const char* expected, const OrderedJson& found) const {
    return located(core::invalid_type(found, expected, key));
  }
  // A failure text of core's readers, with the place of the object in the record.
  core::Error located(core::Error error) const { return core::err(error.message + where_); }
  // Lets a success through unchanged and sends a failure to the overload above, so every core
  // reader's result can be wrapped in one call.
  template <class T>
  core::Result<T> located(core::Result<T> read) const {
    if (!read.ok()) return located(std::move(read).take_error());
    return read;
  }

  const OrderedJson& obj_;
  std::string where_;
};

// Run before Fields is built, so that a record that is an array or a number is reported by its
// type, not by a missing key. `what` brings its own article.
core::Status require_object(const OrderedJson& value, const char* what) {
  if (!value.is_object()) return core::err(fmt::format("invalid type: {}, expected {}", value.type_name(), what));
  return {};
}

// `index` counts from zero and appears in every failure text of this entry. Only types are
// checked: nothing here ties backupFile and sha256 to `existed`, so a caller that needs them must
// test them.
core::Result<SnapshotFile> snapshot_file_from(const OrderedJson& value, std::size_t index) {
  std::string where = fmt::format(" in files[{}]", index);
  if (!value.is_object())
    return core::err(fmt::format("invalid type: {}, expected a SnapshotFile{}", value.type_name(), where));
  Fields f(value, where);
  SnapshotFile out;
  TESSALY_TRY_ASSIGN(out.id, f.string("id"));
  TESSALY_TRY_ASSIGN(out.target_path, f.string("targetPath"));
  TESSALY_TRY_ASSIGN(out.existed, f.boolean("existed"));
  TESSALY_TRY_ASSIGN(out.backup_file, f.optional_string("backupFile"));
  TESSALY_TRY_ASSIGN(out.sha256, f.optional_string("sha256"));
  TESSALY_TRY_ASSIGN(out.written_sha256, f.optional_strings("writtenSha256"));
  TESSALY_TRY_ASSIGN(out.replaced_sha256, f.optional_strings("replacedSha256"));
  return out;
}

// Declared without a body: each record type needs its own specialization, and one without it does
// not link.
template <class Record>
core::Result<Record> from_json(const OrderedJson& value);

template <>
core::Result<TransactionManifest> from_json<TransactionManifest>(const OrderedJson& value) {
  TESSALY_TRY(require_object(value, "a TransactionManifest"));
  Fields f(value, "");
  TransactionManifest out;
  TESSALY_TRY_ASSIGN(out.schema_version, f.u8("schemaVersion"));
  TESSALY_TRY_ASSIGN(out.transaction_id, f.string("transactionId"));
  TESSALY_TRY_ASSIGN(out.operation, f.string("operation"));
  TESSALY_TRY_ASSIGN(out.created_at, f.string("createdAt"));
  // An absent createdOrder becomes the empty text, which created_before places ahead of every
  // nonempty one.
  TESSALY_TRY_ASSIGN(auto order, f.optional_string("createdOrder"));
  out.created_order = order.value_or("");
  TESSALY_TRY_ASSIGN(out.app_version, f.string("appVersion"));
  TESSALY_TRY_ASSIGN(out.status, f.status("status"));
  TESSALY_TRY_ASSIGN(const OrderedJson* files, f.required("files"));
  if (!files->is_array())
    return core::err(fmt::format("invalid type: {}, expected a sequence for `files`", files->type_name()));
  // One bad entry fails the whole manifest, so a caller never gets a manifest with some of its
  // files left out.
  for (std::size_t i = 0; i < files->size(); ++i) {
    TESSALY_TRY_ASSIGN(SnapshotFile file, snapshot_file_from((*files)[i], i));
    out.files.push_back(std::move(file));
  }
  TESSALY_TRY_ASSIGN(out.completed_at, f.optional_string("completedAt"));
  TESSALY_TRY_ASSIGN(out.failure, f.optional_string("failure"));
  return out;
}

// The manifest path is taken as plain text; whether it lies in the snapshots folder is not checked
// here.
template <>
core::Result<ActiveTransaction> from_json<ActiveTransaction>(const OrderedJson& value) {
  TESSALY_TRY(require_object(value, "an ActiveTransaction"));
  Fields f(value, "");
  ActiveTransaction out;
  TESSALY_TRY_ASSIGN(out.schema_version, f.u8("schemaVersion"));
  TESSALY_TRY_ASSIGN(out.transaction_id, f.string("transactionId"));
  TESSALY_TRY_ASSIGN(out.manifest_path, f.string("manifestPath"));
  return out;
}

template <>
core::Result<TransactionSummary> from_json<TransactionSummary>(const OrderedJson& value) {
  TESSALY_TRY(require_object(value, "a TransactionSummary"));
  Fields f(value, "");
  TransactionSummary out;
  TESSALY_TRY_ASSIGN(out.schema_version, f.u8("schemaVersion"));
  TESSALY_TRY_ASSIGN(out.transaction_id, f.string("transactionId"));
  TESSALY_TRY_ASSIGN(out.operation, f.string("operation"));
  TESSALY_TRY_ASSIGN(out.status, f.status("status"));
  TESSALY_TRY_ASSIGN(out.manifest_path, f.string("manifestPath"));
  TESSALY_TRY_ASSIGN(out.completed_at, f.optional_string("completedAt"));
  TESSALY_TRY_ASSIGN(out.failure, f.optional_string("failure"));
  return out;
}

}  // namespace

OrderedJson to_json(const TransactionManifest& m) {
  OrderedJson obj = OrderedJson::object();
  obj["schemaVersion"] = m.schema_version;
  obj["transactionId"] = m.transaction_id;
  obj["operation"] = m.operation;
  obj["createdAt"] = m.created_at;
  // Written even when empty, unlike the optional keys: a manifest read without it gains an empty
  // createdOrder when it is written again, and its place in the order stays the same.
  obj["createdOrder"] = m.created_order;
  obj["appVersion"] = m.app_version;
  obj["status"] = to_string(m.status);
  OrderedJson files = OrderedJson::array();
  for (const auto& f : m.files) files.push_back(to_json(f));
  obj["files"] = std::move(files);
  put_optional(obj, "completedAt", m.completed_at);
  put_optional(obj, "failure", m.failure);
  return obj;
}

OrderedJson to_json(const ActiveTransaction& a) {
  OrderedJson obj = OrderedJson::object();
  obj["schemaVersion"] = a.schema_version;
  obj["transactionId"] = a.transaction_id;
  obj["manifestPath"] = a.manifest_path;
  return obj;
}

// Carries the manifest's path in place of its file list, so details about the files need the
// manifest itself.
OrderedJson to_json(const TransactionSummary& s) {
  OrderedJson obj = OrderedJson::object();
  obj["schemaVersion"] = s.schema_version;
  obj["transactionId"] = s.transaction_id;
  obj["operation"] = s.operation;
  obj["status"] = to_string(s.status);
  obj["manifestPath"] = s.manifest_path;
  put_optional(obj, "completedAt", s.completed_at);
  put_optional(obj, "failure", s.failure);
  return obj;
}

// Two stages can fail, the JSON syntax and then the record's fields; both return their text
// without a path, which read_json adds.
template <class Record>
core::Result<Record> parse_record(std::string_view text) {
  TESSALY_TRY_ASSIGN(OrderedJson value, core::parse_ordered_json(text));
  return from_json<Record>(value);
}

template <class Record>
core::Status write_json(const fs::path& path, const Record& record) {
  std::string text;
  // Building the text can throw; the catch turns that into a failed Status before the file at
  // `path` is touched.
  try {
    text = core::to_pretty(to_json(record));
  } catch (const std::exception& ex) {
    return core::err(fmt::format("生成 JSON 失败: {}", ex.what()));
  }
  // The text is parsed once more before it may replace a record on disk. This tests it as JSON
  // only, not as a Record with its required keys.
  if (auto checked = core::parse_json(text); !checked) {
    return core::err(fmt::format("校验 JSON 失败: {}", checked.error()));
  }
  text.push_back('\n');
  // The records hold failure texts: readable by their owner alone.
  return managed_write(path, text, {.owner_only = true});
}

// Reading and parsing fail with different texts, so a message tells a file that could not be read
// from one whose content is wrong. Both name the path.
template <class Record>
core::Result<Record> read_json(const fs::path& path) {
  std::string bytes;
  if (int e = files::read_file(path, bytes)) {
    return core::err(fmt::format("读取 {} 失败: {}", path_text(path), files::os_error_text(e)));
  }
  auto parsed = parse_record<Record>(bytes);
  if (!parsed) return core::err(fmt::format("解析 {} 失败: {}", path_text(path), parsed.error()));
  return std::move(parsed).value();
}

// The template bodies are in this file alone, so other files can use them only for the types
// instantiated here. A new record type needs a to_json, a from_json and its own line in each of
// the three groups.
template core::Result<TransactionManifest> parse_record<TransactionManifest>(std::string_view);
template core::Result<ActiveTransaction> parse_record<ActiveTransaction>(std::string_view);
template core::Result<TransactionSummary> parse_record<TransactionSummary>(std::string_view);
template core::Status write_json<TransactionManifest>(const fs::path&, const TransactionManifest&);
template core::Status write_json<ActiveTransaction>(const fs::path&, const ActiveTransaction&);
template core::Status write_json<TransactionSummary>(const fs::path&, const TransactionSummary&);
template core::Result<TransactionManifest> read_json<TransactionManifest>(const fs::path&);
template core::Result<ActiveTransaction> read_json<ActiveTransaction>(const fs::path&);
template core::Result<TransactionSummary> read_json<TransactionSummary>(const fs::path&);

}  // namespace tessaly::transaction
