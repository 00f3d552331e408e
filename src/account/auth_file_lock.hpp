#pragma once

// The Codex CLI's own advisory locks around a change of `auth.json`: `flock` on `auth.lock`, then on
// `auth.json.lock`, both beside the login file. The CLI takes the same two, in the same order, for its
// token refresh and for `codex login`, so neither side's write-back is lost to the other's.

#include <chrono>
#include <filesystem>

#include "core/result.hpp"

namespace tessaly::account {

class AuthFileLock {
 public:
  // Polls auth.lock, then auth.json.lock, every 10 ms; gives up once `patience` has passed in all
  // ("Codex 登录文件正被其他程序使用，请稍后再试").
  static core::Result<AuthFileLock> acquire(const std::filesystem::path& auth_path,
                                            std::chrono::milliseconds patience = std::chrono::seconds(30));

  AuthFileLock(AuthFileLock&& other) noexcept;
  AuthFileLock& operator=(AuthFileLock&&) = delete;
  AuthFileLock(const AuthFileLock&) = delete;
  ~AuthFileLock();

 private:
  AuthFileLock(int outer, int inner) : outer_(outer), inner_(inner) {}
  int outer_ = -1;  // auth.lock
  int inner_ = -1;  // auth.json.lock
};

}  // namespace tessaly::account
