// export_diagnostics, run_deep_diagnosis: neither is gated.

#include <array>
#include <string>

#include "app/command_bindings.hpp"
#include "core/downloads_folder.hpp"
#include "core/record_fields.hpp"
#include "status/diagnostics_deep.hpp"
#include "status/diagnostics_export.hpp"

namespace tessaly::app {
namespace {

// `request`: an object whose keys are all optional texts (null refused, other keys ignored), or
// an array of at most four texts in field order.
core::Result<status::DiagnosticExportRequest> export_request_from_json(const core::Json& value) {
  // The order here must match targets below: index i joins a key to its member, so i = 1 reads
  // "errorCode" into error_code. Reordering one list alone would put texts into the wrong members
  // without an error.
  static constexpr std::array<const char*, 4> kFields = {"supportId", "errorCode", "errorStage", "suggestedAction"};
  status::DiagnosticExportRequest request;
  std::string* targets[] = {&request.support_id, &request.error_code, &request.error_stage, &request.suggested_action};
  TESSALY_TRY(core::read_record_fields(value, kFields, 0, [&](std::size_t i, const core::Json& field) -> core::Status {
    // A value of another type, null included, is refused with an error that names its key.
    if (!field.is_string()) return core::invalid_type(field, "a string", kFields[i]);
    *targets[i] = field.get<std::string>();
    return {};
  }));
  // A field that was not given keeps the default of its member.
  return request;
}

}  // namespace

void bind_diagnostics_commands(CommandRegistry& registry) {
  registry.bind<status::DiagnosticExportRequest>(
      "export_diagnostics", export_request_from_json,
      [](CommandContext&, status::DiagnosticExportRequest request) -> CommandOutcome {
        // The folder is found first, so without one the command fails before the export is
        // started.
        auto downloads = core::downloads_folder();
        if (!downloads.ok()) return std::move(downloads).take_error();
        auto bundle = status::export_diagnostics_inner(request, *downloads);
        if (!bundle.ok()) return std::move(bundle).take_error();
        return bundle->to_json();
      });
  // Takes no argument and leaves the context unused; the report is the whole answer.
  registry.bind("run_deep_diagnosis", [](CommandContext&) -> CommandOutcome {
    auto report = status::run_deep_diagnosis_inner();
    if (!report.ok()) return std::move(report).take_error();
    return report->to_json();
  });
}

}  // namespace tessaly::app
