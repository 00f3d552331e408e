/*
 * Packs four in-memory texts into a ZIP held by a libzip buffer source, and stores a finished
 * archive on disk from its Base64 form. write_archive adds the entries through add_entry, closes
 * the archive, which is when libzip compresses and writes them, and then copies the result out
 * through source_bytes. save_bundle works on the bundle record instead and sets its saved path
 * only after the file read back matches.
 */
#include "status/diagnostics_archive.hpp"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <zip.h>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;

// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry: DOS time 0, date (0 << 9 | 1 << 5 | 1).
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// ZIP keeps a Unix mode in the upper 16 bits of the external attributes: 0100600 octal is 0x8180,
// which gives 0x81800000 here.
constexpr zip_uint32_t kRegularFile0600 = (S_IFREG | 0600u) << 16;
// zlib's own default level (libzip would otherwise pick 9).
constexpr zip_uint32_t kDeflateLevel = 6;

std::string zip_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Adds one entry; false with the archive's error text.
core::Status add_entry(zip_t* archive, const char* name, std::string_view bytes) {
  // The last argument 0 leaves `bytes` with the caller: libzip neither copies nor frees it and
  // reads it only at zip_close, so the text must live until then.
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return core::err(fmt::format("创建诊断包条目失败: {}", zip_text(archive)));
  zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes over the source only when it succeeds, so on failure it has to be freed
    // here.
    zip_source_free(source);
    return core::err(fmt::format("创建诊断包条目失败: {}", zip_text(archive)));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kRegularFile0600) != 0)
    return core::err(fmt::format("写入诊断包条目失败: {}", zip_text(archive)));
  return {};
}

// The bytes a closed buffer source holds.
core::Result<std::string> source_bytes(zip_source_t* source) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(source, &st) != 0 || zip_source_open(source) != 0)
    return core::err(fmt::format("完成诊断包失败: {}", zip_error_strerror(zip_source_error(source))));
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  zip_int64_t read = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  // A read shorter than the size from the stat counts as a failure too, so a truncated archive is
  // not returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != st.size)
    return core::err(fmt::format("完成诊断包失败: {}", zip_error_strerror(zip_source_error(source))));
  return bytes;
}

}  // namespace

core::Result<std::string> write_archive(std::string_view manifest, std::string_view status, std::string_view log,
                                        std::string_view checksums) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer(zip_source_buffer_create(nullptr, 0, 0, &error),
                                                                   &zip_source_free);
  if (!buffer) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::err(fmt::format("创建诊断包条目失败: {}", text));
  }
  // A failed open does not take the source's reference, so `buffer` still frees it on that path.
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::err(fmt::format("创建诊断包条目失败: {}", text));
  }
  zip_error_fini(&error);
  zip_source_keep(buffer.get());  // the archive releases its reference on close; ours stays

  const std::array<std::pair<const char*, std::string_view>, 4> entries{{
      {"manifest.json", manifest},
      {"status.json", status},
      {"recent.log", log},
      {"checksums.txt", checksums},
  }};
  for (auto [name, bytes] : entries) {
    if (auto added = add_entry(archive, name, bytes); !added.ok()) {
      zip_discard(archive);
      return std::move(added).take_error();
    }
  }
  // A failed zip_close leaves the archive open: its error text is copied first, because
  // zip_discard frees the object that holds it.
  if (zip_close(archive) != 0) {
    std::string text = zip_text(archive);
    zip_discard(archive);
    return core::err(fmt::format("完成诊断包失败: {}", text));
  }
  return source_bytes(buffer.get());
}

core::Status save_bundle(DiagnosticBundle& bundle, const fs::path& downloads) {
  if (int rc = files::make_dirs(downloads); rc != 0)
    return core::err(fmt::format("创建系统下载目录失败: {}", files::os_error_text(rc)));

  auto decoded = core::base64_decode(bundle.content_base64);
  if (!decoded) return core::err("诊断包内部编码无效: 不是标准的 Base64 文本");
  const std::string& bytes = *decoded;
  // byte_length counts the decoded archive, not the Base64 text.
  if (bytes.size() != bundle.byte_length || core::sha256_hex(bytes) != bundle.sha256)
    return core::err("诊断包写入前完整性复核失败");

  const fs::path target = downloads / bundle.file_name;
  TESSALY_TRY(transaction::managed_write(target, bytes));

  std::string written;
  if (int rc = files::read_file(target, written); rc != 0)
    return core::err(fmt::format("读取已保存诊断包失败: {}", files::os_error_text(rc)));
  // The hash is compared with the one the bundle carries, so a file changed between write and
  // reading back is noticed.
  if (written.size() != bytes.size() || core::sha256_hex(written) != bundle.sha256)
    return core::err("诊断包写入后完整性复核失败");

  bundle.saved_path = transaction::path_text(target);
  return {};
}

}  // namespace tessaly::status
