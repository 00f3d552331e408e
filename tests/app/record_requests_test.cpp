// Every request and stored record that comes as an object by key or an array by position is read by
// the one record reader: the same refusals in the same words, whichever of them it is.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/argument_decoding.hpp"
#include "app/command_surface.hpp"
#include "appearance/theme_catalogue.hpp"
#include "core/json.hpp"

namespace tessaly::app {
namespace {

// Drops the events; the surface needs a sink, but only the replies matter here.
class NoEvents final : public core::EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// Each row feeds one malformed record to a reader and compares the bare reason. Command requests
// go through the surface and stored records straight into their read function, yet the reasons
// must have the same form, so a change of wording in the shared reader shows up for both.
TEST(RecordRequests, RefusalsHaveOneWording) {
  NoEvents sink;
  CommandSurface surface(sink);
  // A command's record: the shell refuses it before the body, with the reader's reason.
  auto request = [&](const char* command, const char* key) {
    // Captures the surface by reference and the two names as pointers, so the surface has to
    // outlive the returned function. It does, as both are locals of this test.
    return [&surface, command, key](const std::string& record) -> std::string {
      Reply reply = surface.invoke_blocking(command, "{\"" + std::string(key) + "\":" + record + "}");
      if (reply.kind != Reply::Kind::ShellError) return "not refused: " + reply.json;
      // With an empty reason this gives just the fixed opening that names the argument and the
      // command. Cutting it off leaves, for an empty array given to start_setup, "invalid length
      // 0, expected 1 to 5 elements", which can be compared with the text of a stored record.
      const std::string prefix = unreadable_argument_text(command, key, "");
      // A reply of the wrong sort comes back as text that matches no expected refusal, so the
      // failure message shows what was answered.
      if (!reply.json.starts_with(prefix)) return "another refusal: " + reply.json;
      return reply.json.substr(prefix.size());
    };
  };
  // A stored record, read as it is.
  auto stored = [](auto read) {
    // Works for any reader that takes parsed JSON and returns a result with `ok()` and `error()`.
    // The record must be valid JSON, since the test is about its shape and not its syntax.
    return [read](const std::string& record) -> std::string {
      auto result = read(core::Json::parse(record));
      return result.ok() ? "not refused" : result.error();
    };
  };
  // The lambdas all differ in type; std::function gives them one type that the table of cases can
  // refer to.
  const std::function<std::string(const std::string&)> start_setup = request("start_setup", "options"),
                                                       discover_models = request("discover_models", "request"),
                                                       run_repair = request("run_repair", "request"),
                                                       lifecycle = request("run_lifecycle_action", "request"),
                                                       repair_plan = request("get_repair_plan", "request"),
                                                       theme_image = request("import_theme_image", "request"),
                                                       export_request = request("export_diagnostics", "request"),
                                                       login = request("platform_login", "request"),
                                                       theme_meta = stored(appearance::read_art_theme_meta),
                                                       theme_colors = stored(appearance::read_art_colors);
  struct Case {
    const char* what;
    // Only a reference, so the named functions above must live as long as the table.
    const std::function<std::string(const std::string&)>& read;
    std::string record;
    std::string refusal;
  };
  // The length wording follows from how many fields are required. With one required of five it
  // reads "1 to 5 elements", with none required of four "at most 4 elements", and with all three
  // required "3 elements". A null for a text field is a wrong type and not an absent field, even
  // where the field is optional: `errorCode` may be left out but not be null. Array items are
  // named by the field at their position, so `[1]` is refused for `supportId`.
  const Case cases[] = {
      // The first field is required.
      {"setup", start_setup, "[]", "invalid length 0, expected 1 to 5 elements"},
      {"setup", start_setup, R"(["g","m","k",false,true,1])", "invalid length 6, expected 1 to 5 elements"},
      {"setup", start_setup, R"({"model":"m"})", "missing field `gateway`"},
      {"setup", start_setup, R"({"gateway":"g","noAuth":"yes"})",
       "invalid type: string, expected a boolean for `noAuth`"},
      {"discovery", discover_models, R"(["g","k",true,1])", "invalid length 4, expected 1 to 3 elements"},
      {"discovery", discover_models, R"({"key":"k"})", "missing field `gateway`"},
      {"repair", run_repair, "{}", "missing field `actionId`"},
      {"repair", run_repair, "[1]", "invalid type: number, expected a string for `actionId`"},
      {"lifecycle", lifecycle, R"({"confirmation":null})", "missing field `actionId`"},
      {"lifecycle", lifecycle, R"(["a","b","c"])", "invalid length 3, expected 1 to 2 elements"},
      // Every field optional.
      {"repair plan", repair_plan, R"(["A","B"])", "invalid length 2, expected at most 1 element"},
      {"repair plan", repair_plan, R"({"errorCode":null})", "invalid type: null, expected a string for `errorCode`"},
      {"export", export_request, R"(["a","b","c","d","e"])", "invalid length 5, expected at most 4 elements"},
      {"export", export_request, R"({"errorStage":null})", "invalid type: null, expected a string for `errorStage`"},
      {"export", export_request, "[1]", "invalid type: number, expected a string for `supportId`"},
      {"theme meta", theme_meta, "[0,1,2,3,4,5,6,7,8,9]", "invalid length 10, expected at most 9 elements"},
      {"theme meta", theme_meta, R"("x")", "invalid type: string, expected an object or an array"},
      {"theme meta", theme_meta, R"({"focusX":"1"})", "invalid type: string, expected f64 for `focusX`"},
      {"theme colors", theme_colors, "[0,1,2,3,4,5,6,7,8]", "invalid length 9, expected at most 8 elements"},
      {"theme colors", theme_colors, "7", "invalid type: number, expected an object or an array"},
      // Every field required.
      {"theme image", theme_image, R"(["a","b"])", "invalid length 2, expected 3 elements"},
      {"theme image", theme_image, R"({"fileName":"a","mimeType":""})", "missing field `dataUrl`"},
      {"theme image", theme_image, R"({"fileName":"a","mimeType":null,"dataUrl":"d"})",
       "invalid type: null, expected a string for `mimeType`"},
      {"login", login, R"({"password":"p"})", "missing field `email`"},
      {"login", login, R"({"email":null,"password":"p"})", "invalid type: null, expected a string for `email`"},
  };
  // Not fatal, so one run lists every wording that differs, each with its label and record.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.record), c.refusal) << c.what << " " << c.record;
}

}  // namespace
}  // namespace tessaly::app
