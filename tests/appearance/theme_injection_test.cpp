// The commands that put a prepared theme into one page, against a fake DevTools page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appearance/cdp_client.hpp"
#include "appearance/theme_apply.hpp"
#include "appearance/theme_style_sheets.hpp"
#include "core/json.hpp"
#include "fakes/fake_devtools_page.hpp"

namespace tessaly::appearance {
namespace {

using core::Json;
using fakes::FakeDevtoolsPage;
using fakes::WsPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The reply a page sends to `command`, or nullopt to fall silent.
using Responder = std::function<std::optional<Json>(const Json& command)>;

// The command's id is echoed because replies are paired with commands by id. The outer "result" is
// the protocol's reply and the inner one the evaluated object, whose type says boolean whatever
// value is passed.
Json value_reply(const Json& command, const Json& value) {
  return {{"id", command["id"]}, {"result", {{"result", {{"type", "boolean"}, {"value", value}}}}}};
}

// Answers like Chromium: the file input as a remote object, {} to DOM.setFileInputFiles, and
// `confirmed` as the value of the theme's evaluation.
Responder chromium_like(Json confirmed = true) {
  // The flag is captured by value because the returned function outlives this call.
  return [confirmed](const Json& command) -> std::optional<Json> {
    const std::string method = command["method"];
    if (method == "Page.addScriptToEvaluateOnNewDocument")
      return Json{{"id", command["id"]}, {"result", {{"identifier", "1"}}}};
    // Runtime.evaluate serves two purposes. Without returnByValue it is the request for the file
    // input and gets an object id; with it, it is the theme's own evaluation and falls through to
    // the last line.
    if (method == "Runtime.evaluate" && !command["params"].contains("returnByValue"))
      return Json{{"id", command["id"]},
                  {"result", {{"result", {{"type", "object"}, {"subtype", "node"}, {"objectId", "input-7"}}}}}};
    if (method == "DOM.setFileInputFiles") return Json{{"id", command["id"]}, {"result", Json::object()}};
    // Runtime.callFunctionOn ends up here as well, so `confirmed` decides the outcome on both the
    // single-evaluation route and the file route.
    return value_reply(command, confirmed);
  };
}

// What one run left behind: the client's answer and the traffic the page saw. The answer starts as
// an error, so a run that never reaches the injection cannot pass for a success.
struct Injected {
  core::Result<bool> answer = core::err("not run");
  std::vector<std::string> messages;  // as they came, whole
  // The same messages parsed, index for index with `messages`.
  std::vector<Json> commands;
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Json& c : commands) out.push_back(c["method"]);
    return out;
  }
};

// Plays one full exchange between the client and a fake page that answers through `respond`. The
// inner block matters: the page's handler writes to `out` from its own thread, so the page has to
// be gone before the tests read the record.
Injected inject(const PreparedTheme& theme, Responder respond) {
  Injected out;
  {
    FakeDevtoolsPage page([&](WsPeer& peer) {
      while (auto text = peer.read_text()) {
        // Recorded before the reply is chosen, so a command that gets no answer still shows up in
        // the lists.
        out.messages.push_back(*text);
        out.commands.push_back(Json::parse(*text));
        auto reply = respond(out.commands.back());
        // Leaving the handler is how the page falls silent; later commands are then neither
        // recorded nor answered.
        if (!reply) return;
        peer.send_text(reply->dump());
      }
    });
    // Declared after the page so that it is destroyed first, which ends the handler's wait for
    // another message.
    auto connection = open_cdp_page(page.url(), std::chrono::milliseconds(2000));
    if (!connection) {
      out.answer = std::move(connection).take_error();
      return out;
    }
    out.answer = inject_into_page(*connection, build_theme_injection(theme));
  }  // the connection is dropped, then the fake page's thread ends
  return out;
}

const std::string kSheet = "html[data-tessaly-theme=\"custom\"] body { color: #f4f7fb !important; }";

// The picture is given as a file and not as a data URL, which selects the route through a file
// input. The path contains a space, so the tests also show that it reaches the page unescaped.
PreparedTheme file_theme() {
  return {"custom", kSheet, std::nullopt,
          ThemeImageFile{"/home/u/Library/Application Support/Tessaly/runtime/themes/custom-background-1-2.png",
                         "image/png"}};
}

TEST(ThemeInjection, ThemesWithoutAnImageFileAreOneEvaluation) {
  struct Case {
    const char* name;
    PreparedTheme theme;
  };
  const std::string data_url = "data:image/webp;base64,UklGRgAAAABXRUJQVlA4IA==";
  // The first theme has no image at all and the second carries its image inline as a data URL.
  // Both must produce the same two commands.
  const std::vector<Case> cases = {
      {"focus",
       {"focus", "html[data-tessaly-theme=\"focus\"] { color-scheme: dark !important; }", std::nullopt, std::nullopt}},
      {"preset", {"art-wukong", "html[data-tessaly-theme=\"art-wukong\"] body {}", data_url, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Injected out = inject(c.theme, chromium_like());
    ASSERT_TRUE(out.answer.ok()) << out.answer.error();
    EXPECT_TRUE(*out.answer);
    ASSERT_THAT(out.methods(), ElementsAre("Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate"));
    // Ids count up from 1 on each new connection, in the order the commands are sent.
    EXPECT_EQ(out.commands[0]["id"], 1);
    EXPECT_EQ(out.commands[1]["id"], 2);
    const std::string registered = out.commands[0]["params"]["source"];
    EXPECT_EQ(registered, build_injection_script(c.theme.attribute, c.theme.style_sheet, std::nullopt));
    // The evaluation waits for the script's promise and asks for the value itself, since that
    // boolean is the page's confirmation.
    EXPECT_EQ(out.commands[1]["params"],
              (Json{{"awaitPromise", true},
                    {"expression", build_injection_script(c.theme.attribute, c.theme.style_sheet, c.theme.image)},
                    {"returnByValue", true}}));
    // The script for new documents never carries the image; the one run now does when it has one.
    EXPECT_THAT(registered, Not(HasSubstr("data:image")));
    if (c.theme.image) {
      EXPECT_THAT(out.messages[1], HasSubstr(data_url));
    }
  }
}

// Four commands in a fixed order: register the script for later documents, make the input, give it
// the file, then call a function on it. The object id "input-7" from the second reply must come
// back in the third and fourth commands.
TEST(ThemeInjection, AnImageFileReachesThePageThroughAFileInputItMakes) {
  Injected out = inject(file_theme(), chromium_like());
  ASSERT_TRUE(out.answer.ok()) << out.answer.error();
  EXPECT_TRUE(*out.answer);
  ASSERT_THAT(out.methods(), ElementsAre("Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate",
                                         "DOM.setFileInputFiles", "Runtime.callFunctionOn"));
  for (std::size_t i = 0; i < out.commands.size(); ++i) EXPECT_EQ(out.commands[i]["id"], i + 1);
  EXPECT_EQ(out.commands[0]["params"]["source"], build_injection_script("custom", kSheet, std::nullopt));
  // The input comes back as a remote object, not by value.
  const Json& make_input = out.commands[1]["params"];
  EXPECT_FALSE(make_input.contains("returnByValue"));
  EXPECT_THAT(make_input["expression"].get<std::string>(), HasSubstr("input.type = \"file\""));
  // Only the path travels over the connection; the browser opens the file.
  EXPECT_EQ(out.commands[2]["params"],
            (Json{{"files", {file_theme().image_file->path.string()}}, {"objectId", "input-7"}}));
  EXPECT_EQ(out.commands[3]["params"],
            (Json{{"awaitPromise", true},
                  {"functionDeclaration", build_file_injection_function("custom", kSheet, "image/png")},
                  {"objectId", "input-7"},
                  {"returnByValue", true}}));
  // kSheet is short, so this limit leaves no room for image data inside a command.
  for (const std::string& message : out.messages) EXPECT_LT(message.size(), 4096u) << message;
}

// Two kinds of failure are kept apart. A protocol error from the page becomes an error answer,
// while a page that replies without confirming the theme gives a successful result holding false.
TEST(ThemeInjection, FailuresOfTheFileRoute) {
  struct Case {
    const char* name;
    Responder respond;
    std::vector<std::string> methods;
    std::optional<std::string> error;  // else the page did not confirm
  };
  const Responder base = chromium_like();
  // Each responder changes one reply and passes the rest to `base`, so the expected method list
  // shows the step at which the exchange stops.
  const std::vector<Case> cases = {
      {"file refused",
       [base](const Json& c) -> std::optional<Json> {
         // The error object is quoted as compact JSON in the message shown, so its key order is
         // part of the expected text.
         if (c["method"] == "DOM.setFileInputFiles")
           return Json{{"id", c["id"]}, {"error", {{"code", -32000}, {"message", "Node is not a file input element"}}}};
         return base(c);
       },
       {"Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate", "DOM.setFileInputFiles"},
       "Codex 拒绝主题命令: {\"code\":-32000,\"message\":\"Node is not a file input element\"}"},
      {"no input object",
       [base](const Json& c) -> std::optional<Json> {
         // An undefined result has no objectId, so there is nothing to give the file to and the
         // last two commands must not be sent.
         if (c["method"] == "Runtime.evaluate")
           return Json{{"id", c["id"]}, {"result", {{"result", {{"type", "undefined"}}}}}};
         return base(c);
       },
       {"Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate"},
       std::nullopt},
      {"file unreadable",
       [base](const Json& c) -> std::optional<Json> {
         // A rejected promise arrives as an ordinary reply with exceptionDetails, not as a
         // protocol error, so it counts as unconfirmed.
         if (c["method"] == "Runtime.callFunctionOn")
           return Json{{"id", c["id"]},
                       {"result",
                        {{"result", {{"type", "object"}, {"value", Json::object()}}},
                         {"exceptionDetails", {{"text", "Uncaught (in promise)"}}}}}};
         return base(c);
       },
       {"Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate", "DOM.setFileInputFiles", "Runtime.callFunctionOn"},
       std::nullopt},
      {"theme not confirmed",
       chromium_like(false),
       {"Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate", "DOM.setFileInputFiles", "Runtime.callFunctionOn"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Injected out = inject(file_theme(), c.respond);
    // Checked for both outcomes, as the answer alone would not show commands sent after the
    // failure.
    EXPECT_EQ(out.methods(), c.methods);
    if (c.error) {
      ASSERT_FALSE(out.answer.ok());
      EXPECT_EQ(out.answer.error(), *c.error);
    } else {
      ASSERT_TRUE(out.answer.ok()) << out.answer.error();
      EXPECT_FALSE(*out.answer);
    }
  }
}

}  // namespace
}  // namespace tessaly::appearance
