#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tessaly::core {

// Runs `program` (searched on PATH when bare) with `args`, stdin on /dev/null,
// stdout and stderr captured. Answers stdout followed by stderr on exit code 0; otherwise
// "{} 执行失败：{}" with the trimmed output. Killed after `timeout` with "{} 超时（{} 秒）".
Result<std::string> run_command_capture(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tessaly::core
