#pragma once

// Login files shaped like the Codex CLI's, for the account tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::account::testing {

// A compact JWT whose payload is `claims` (header and signature are placeholders).
inline std::string jwt(const std::string& claims) {
  std::string b = core::base64_encode(claims);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return "eyJhbGciOiJSUzI1NiJ9." + b + ".c2ln";
}

inline std::string claims(std::optional<std::int64_t> exp, const std::string& email = "ana@example.com") {
  core::OrderedJson c = core::OrderedJson::object();
  c["email"] = email;
  c["name"] = "Ana Lima";
  if (exp) c["exp"] = *exp;
  c["https://api.openai.com/auth"] = {{"chatgpt_account_id", "acct-claims"}, {"chatgpt_plan_type", "plus"}};
  return core::to_compact(c);
}

// The ChatGPT form that `codex login` writes.
inline std::string chatgpt_auth(std::optional<std::int64_t> exp, const std::string& access = "at-1",
                                const std::string& refresh = "rt-1") {
  core::OrderedJson tokens = core::OrderedJson::object();
  tokens["id_token"] = jwt(claims(exp));
  tokens["access_token"] = access;
  tokens["refresh_token"] = refresh;
  tokens["account_id"] = "acct-file";
  core::OrderedJson doc = core::OrderedJson::object();
  doc["auth_mode"] = "chatgpt";
  doc["OPENAI_API_KEY"] = nullptr;
  doc["tokens"] = tokens;
  doc["last_refresh"] = "2025-05-01T10:00:00.123456Z";
  return core::to_pretty(doc);
}

// The API-key form of `codex login --with-api-key`.
inline std::string api_key_auth() {
  return "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-test-123\"\n}";
}

inline void write_auth(const std::filesystem::path& codex_home, const std::string& text) {
  fakes::write_file(codex_home / "auth.json", text);
}

}  // namespace tessaly::account::testing
