// export_diagnostics, run_deep_diagnosis: neither is gated.

#include <array>
#include <string>

#include <fmt/format.h>

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "core/downloads_folder.hpp"
#include "status/diagnostics_deep.hpp"
#include "status/diagnostics_export.hpp"

namespace tessaly::app {
namespace {

// `request`: an object whose keys are all optional texts (null refused, other keys ignored), or
// an array of at most four texts in field order.
core::Result<status::DiagnosticExportRequest> export_request_from_json(const core::Json& value) {
  status::DiagnosticExportRequest request;
  const std::array<std::pair<const char*, std::string*>, 4> fields{{
      {"supportId", &request.support_id},
      {"errorCode", &request.error_code},
      {"errorStage", &request.error_stage},
      {"suggestedAction", &request.suggested_action},
  }};
  if (value.is_array()) {
    if (value.size() > fields.size())
      return core::err(fmt::format("invalid length {}, expected at most {} elements", value.size(), fields.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto text = decode_text(value[i]);
      if (!text.ok()) return core::err(fmt::format("element {}: {}", i, text.error()));
      *fields[i].second = std::move(text).value();
    }
    return request;
  }
  for (const auto& [name, target] : fields) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    auto text = decode_text(*it);
    if (!text.ok()) return core::err(fmt::format("field `{}`: {}", name, text.error()));
    *target = std::move(text).value();
  }
  return request;
}

}  // namespace

void bind_diagnostics_commands(CommandRegistry& registry) {
  registry.bind<status::DiagnosticExportRequest>(
      "export_diagnostics", export_request_from_json,
      [](CommandContext&, status::DiagnosticExportRequest request) -> CommandOutcome {
        auto downloads = core::downloads_folder();
        if (!downloads.ok()) return std::move(downloads).take_error();
        auto bundle = status::export_diagnostics_inner(request, *downloads);
        if (!bundle.ok()) return std::move(bundle).take_error();
        return bundle->to_json();
      });
  registry.bind("run_deep_diagnosis", [](CommandContext&) -> CommandOutcome {
    auto report = status::run_deep_diagnosis_inner();
    if (!report.ok()) return std::move(report).take_error();
    return report->to_json();
  });
}

}  // namespace tessaly::app
