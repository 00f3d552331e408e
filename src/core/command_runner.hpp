#pragma once

// Running another program with a time limit and its output captured, and the PATH look-up that finds it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tessaly::core {

inline constexpr std::size_t kMaxCapturedOutput = 4 * 1024 * 1024;

// Runs `program` (searched on PATH when bare) with `args` in a process group of its own, stdin on
// /dev/null, stdout and stderr captured; the child is killed when this process ends, however it
// ends, so it never stays behind waiting with no one to read its answer. Answers stdout followed by stderr on exit code
// 0; otherwise
// "{} 执行失败：{}" with the trimmed output. After `timeout` the whole group is killed, with
// "{} 超时（{} 秒）"; so it is once the two streams together pass `max_output` bytes, with
// "{} 的输出超过 {} 字节，已停止". With `environment` ("NAME=value" each) the child gets that
// environment instead of this process's.
Result<std::string> run_command_capture(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        std::size_t max_output = kMaxCapturedOutput,
                                        std::optional<std::vector<std::string>> environment = std::nullopt);

}  // namespace tessaly::core
