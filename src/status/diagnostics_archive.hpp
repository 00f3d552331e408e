#pragma once

// The bundle's ZIP archive, built in memory, and its saving with an integrity check before and
// after the write.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "status/diagnostics_bundle.hpp"

namespace tessaly::status {

// manifest.json, status.json, recent.log and checksums.txt in this order, each Deflate-compressed,
// a regular file with mode 0600 and the DOS time 1980-01-01 00:00:00; nothing else. Failures:
// "创建诊断包条目失败: {}", "写入诊断包条目失败: {}", "完成诊断包失败: {}".
core::Result<std::string> write_archive(std::string_view manifest, std::string_view status, std::string_view log,
                                        std::string_view checksums);

// Writes the bundle's archive as `downloads`/fileName (replacing a file of that name) and sets
// savedPath. The bytes come from contentBase64 and are checked against byteLength and sha256
// before the write and again after reading the file back. Failures: "创建系统下载目录失败: {}",
// "诊断包内部编码无效: 不是标准的 Base64 文本", "诊断包写入前完整性复核失败", the atomic write's texts,
// "读取已保存诊断包失败: {}", "诊断包写入后完整性复核失败".
core::Status save_bundle(DiagnosticBundle& bundle, const std::filesystem::path& downloads);

}  // namespace tessaly::status
