/*
 * Settles which service address, model and key the run uses, and proves that they work.
 * validate_router pins the address through reached_service and prove_one_service, fetches the
 * model list, and stores gateway, model, ids and modalities in the context.
 * validate_router_response reads those, so it has to run second; it sends the test request and
 * leaves the result as the context's evidence. When that request fails,
 * invalidate_responses_evidence withdraws a matching verification from the saved state before the
 * error is returned.
 */
#include "setup/setup_stages_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/progress_log.hpp"
#include "core/service_address.hpp"
#include "core/url.hpp"
#include "router/router_client.hpp"
#include "setup/install_state.hpp"
#include "setup/model_catalog.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// `gateway` with its host replaced by a numeric address.
std::string at_address(std::string_view gateway, const std::string& address) {
  auto url = core::parse_url(gateway);
  if (!url) return std::string(gateway);
  // Only an IPv6 address contains a colon. It needs brackets in a URL, or its colons would be read
  // as the start of a port: `::1` becomes `[::1]`.
  const bool v6 = address.find(':') != std::string::npos;
  url->host = v6 ? "[" + address + "]" : address;
  url->host_kind = v6 ? core::Url::HostKind::ipv6 : core::Url::HostKind::ipv4;
  std::string out = url->href();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "、") + item;
  return out;
}

std::string several_addresses(const ReachedService& reached) {
  return fmt::format("模型服务地址 {} {}（{}）", reached.host, kSeveralAddressesText, joined(reached.addresses));
}

}  // namespace

ReachedService reached_service(std::string_view gateway) {
  // The answer for every early return: the address as given and the other fields empty, which
  // prove_one_service accepts without a request.
  ReachedService reached{std::string(gateway), {}, {}, {}};
  auto url = core::parse_url(gateway);
  if (!url || url->scheme != "http" || url->host_kind != core::Url::HostKind::domain) return reached;
  std::vector<std::string> addresses = router::resolve_host(url->host);
  if (addresses.size() < 2) return reached;
  // `accepting[i]` belongs to `addresses[i]`, so the loop below relies on both having the same
  // order and length.
  const std::vector<bool> accepting = router::accepting_addresses(
      addresses, url->port_or_default(), router::RouterClientSettings::standard().http.timeouts.connect);
  std::vector<std::string> answering;
  for (std::size_t i = 0; i < addresses.size(); ++i)
    if (accepting[i]) answering.push_back(addresses[i]);
  if (answering.size() == 1) {
    reached.gateway = at_address(gateway, answering.front());
    return reached;
  }
  if (answering.size() > 1) {
    reached.host = url->host;
    reached.addresses = std::move(addresses);
    reached.answering = std::move(answering);
  }
  return reached;
}

core::Status prove_one_service(const ReachedService& reached, const std::optional<std::string>& bearer) {
  if (reached.answering.size() < 2) return {};
  const std::string example = at_address(reached.gateway, reached.answering.back());
  // Returns ahead of the loop, whose requests carry no key, so the key is not sent to any of the
  // listeners.
  if (bearer)
    return err(
        fmt::format("{}，其中 {} 都有服务应答，无法确认 Codex 连接到的是同一个服务，未发送访问密钥。"
                    "请改填要使用的那个地址，例如 {}",
                    several_addresses(reached), joined(reached.answering), example));
  std::optional<std::vector<std::string>> first;
  for (const std::string& address : reached.answering) {
    router::RouterClientSettings settings = router::RouterClientSettings::standard();
    // Each round asks for the same URL, name included; only the address connected to differs.
    settings.http.connect_address = address;
    auto listed = router::RouterClient(reached.gateway, std::nullopt, settings).fetch_models();
    // A list that cannot be fetched counts as a difference, even from the first address. The
    // vectors are compared in order, so the same ids in another order differ too.
    if (!listed || (first && *first != *listed))
      return err(fmt::format(
          "{}，它们的回答不同（{} 的模型列表与其他地址不一致），不是同一个服务，Codex 可能连接到其中任何一个。"
          "请改填要使用的那个地址，例如 {}",
          several_addresses(reached), address, example));
    if (!first) first = std::move(listed).value();
  }
  return {};
}

Result<StageOutcome> validate_router(core::EventSink& events, InstallContext& context) {
  const ReachedService reached = reached_service(context.options.gateway);
  // True only when reached_service swapped the name for its one answering address. The context is
  // updated before setup_bearer reads it, so the key lookup and the requests below work from the
  // new address.
  if (reached.gateway != context.options.gateway) {
    core::emit_log(events, fmt::format("[INFO] Router: {} answers at one address only; set up as {}\n",
                                       context.options.gateway, reached.gateway));
    context.options.gateway = reached.gateway;
  }
  TESSALY_TRY_ASSIGN(std::optional<std::string> bearer, setup_bearer(context));
  TESSALY_TRY(prove_one_service(reached, bearer));
  // Noted before `bearer` is moved into the client, as it should not be read afterwards.
  const bool keyless = !bearer;
  router::RouterClient client(context.options.gateway, std::move(bearer));
  auto listed = client.fetch_model_entries();
  // Without a key, the refusal also takes into account whether a key is saved for another address.
  // With a key, the client's own error passes through the next line.
  if (!listed && keyless)
    return err(keyless_refusal(listed.error(), saved_key_for_other_address(context.options.gateway)));
  TESSALY_TRY_ASSIGN(std::vector<router::ModelEntry> entries, std::move(listed));

  context.model_input_modalities = build_modality_map(entries);
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) ids.push_back(entry.id);

  // A reference, so a model chosen below is written into the context, where the next stage finds
  // it.
  SetupOptions& options = context.options;
  if (options.model.empty()) {
    options.model = ids.front();  // the list is never empty
  } else if (!contains(ids, options.model)) {
    return err(fmt::format("模型服务未返回模型“{}”，请重新检测并选择可用模型", options.model));
  }

  core::emit_log(events, fmt::format("[OK] Router: {}\n", options.gateway));
  core::emit_log(events, fmt::format("[OK] Model: {}\n", options.model));
  core::emit_log(events, fmt::format("[OK] Available models: {}\n", ids.size()));
  // Taken before `ids` is moved away, because the details below still need the number.
  const std::size_t count = ids.size();
  context.available_models = std::move(ids);

  core::Json details = core::Json::object();
  details["gateway"] = options.gateway;
  details["model"] = options.model;
  details["modelCount"] = count;
  return StageOutcome::with_details(StageOutcome::complete(fmt::format("服务可用，已选择 {}", options.model)),
                                    std::move(details));
}

Result<StageOutcome> validate_router_response(core::EventSink& events, InstallContext& context) {
  const SetupOptions& options = context.options;
  // Guards the stage order: without a list from validate_router no model is found in it, and
  // nothing is sent.
  if (options.model.empty() || !contains(context.available_models, options.model))
    return err("Responses 验证前未获得有效模型");

  TESSALY_TRY_ASSIGN(std::optional<std::string> bearer, setup_bearer(context));
  const bool keyless = !bearer;
  router::RouterClient client(options.gateway, std::move(bearer));
  auto probe = client.probe_responses(options.model);
  if (!probe) {
    // Comes before either error return, so a service that just failed does not keep its saved
    // verification. If the withdrawal itself fails, that error is returned instead of the probe's.
    TESSALY_TRY(invalidate_responses_evidence(options.gateway, options.model));
    core::emit_log(events, "[INFO] Previous Responses verification invalidated\n");
    if (keyless) return err(keyless_refusal(probe.error(), saved_key_for_other_address(options.gateway)));
    return std::move(probe).take_error();
  }

  router::ResponsesProbeResult result = std::move(probe).value();
  core::emit_log(events, "[OK] Responses probe completed\n");
  core::emit_log(events, fmt::format("[OK] Protocol: {}\n", result.protocol));
  if (result.request_id) core::emit_log(events, fmt::format("[OK] Request ID: {}\n", *result.request_id));

  core::Json details = core::Json::object();
  details["completed"] = result.completed;
  details["gateway"] = options.gateway;
  details["model"] = result.model;
  details["protocol"] = result.protocol;
  details["requestId"] = result.request_id ? core::Json(*result.request_id) : core::Json(nullptr);
  // Moved last, since the details above still read `result`. configure_provider refuses to write
  // unless this evidence is completed and names the chosen model.
  context.responses_evidence = std::move(result);
  return StageOutcome::with_details(StageOutcome::complete("服务已通过测试请求"), std::move(details));
}

core::Status invalidate_responses_evidence(std::string_view gateway, std::string_view model) {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  auto saved = read_state(paths.runtime);
  if (!saved) return {};
  InstallState state = std::move(saved).value();
  // Address, model and an existing verification must all match: a failed test of one model leaves
  // the evidence saved for another untouched.
  if (!core::same_service_address(state.gateway_base_url, gateway) || state.model != model ||
      !state.responses_verified_at)
    return {};
  // Time and protocol are cleared together, and the rest of the state is written back as it was
  // read.
  state.responses_verified_at.reset();
  state.responses_protocol.reset();
  if (auto written = write_state(paths.runtime, state); !written)
    return err("撤销旧 Responses 验证证据失败: " + written.error());
  return {};
}

}  // namespace tessaly::setup
