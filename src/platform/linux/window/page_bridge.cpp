/*
 * Carries the page's calls to the host and brings replies and events back. A call arrives as a
 * script message, is checked, gets a number and waits in the pending table while the host works.
 * Replies and events from any thread enter one locked queue, which an idle callback empties on the
 * main thread, where WebKit must be used. Nothing is queued before open_page_bridge or after
 * close_page_bridge, which also rejects the calls still waiting.
 */
#include "page_bridge.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "shell_state.hpp"

extern const TessalyShellAsset* const tessaly_bridge_script;
extern const std::size_t tessaly_bridge_script_count;

namespace tessaly::platform::window_shell {
namespace {

constexpr const char* kHandler = "tessaly";

// Calls the page's dispatcher; the event name and payload are arguments, never part of the source.
constexpr const char* kDispatchBody =
    "const dispatch = window.__TESSALY_DISPATCH__;\n"
    "if (typeof dispatch === 'function') dispatch(event, payload);\n";

// Holds one reference to the reply and one to its context; answer or close_page_bridge releases
// both, exactly once.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// An event leaves call and kind at 0; a reply leaves name empty.
struct Outgoing {
  bool is_reply;
  std::uint64_t call;
  int kind;
  std::string name;  // event name
  std::string text;
};

// Main thread only.
struct BridgeState {
  WebKitWebView* view = nullptr;
  // Numbers are not reused when the bridge closes, so a late reply cannot match a newer call.
  std::uint64_t next_call = 1;
  std::unordered_map<std::uint64_t, Pending> pending;
};

BridgeState& bridge() {
  static BridgeState state;
  return state;
}

// Shared with the threads that answer calls and emit events.
struct Queue {
  std::mutex mutex;
  std::deque<Outgoing> items;
  bool open = false;
  // True from the moment an idle callback is added until it takes the items, so one callback
  // serves a burst of pushes.
  bool scheduled = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

// Text handed to GLib and JavaScriptCore must be UTF-8.
std::string valid_utf8(const char* text, std::size_t size) {
  // Validation with a length also fails on a NUL byte, which g_utf8_make_valid replaces with
  // U+FFFD: the three bytes "a", NUL, "b" keep their "b". The text can therefore be passed on as a
  // C string without being cut short.
  if (g_utf8_validate(text, static_cast<gssize>(size), nullptr)) return std::string(text, size);
  gchar* fixed = g_utf8_make_valid(text, static_cast<gssize>(size));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Consumes the references in `pending`, so the caller must not use it afterwards. The first
// character of `tagged` tells the page the outcome and the rest is the text.
void answer(Pending pending, const std::string& tagged) {
  GBytes* bytes = g_bytes_new(tagged.data(), tagged.size());
  JSCValue* value = jsc_value_new_string_from_bytes(pending.context, bytes);
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// Refusals and unknown kinds share 'e', the tag refuse_now also uses.
char tag_of(int kind) {
  switch (kind) {
    case TESSALY_SHELL_REPLY_VALUE: return 'v';
    case TESSALY_SHELL_REPLY_REJECTION: return 'r';
    default: return 'e';
  }
}

void deliver(Outgoing& item) {
  BridgeState& state = bridge();
  if (item.is_reply) {
    auto found = state.pending.find(item.call);
    if (found == state.pending.end()) return;  // answered already
    Pending pending = found->second;
    // The entry goes before the answer is sent, so a second reply with this number finds nothing
    // and is dropped.
    state.pending.erase(found);
    std::string tagged(1, tag_of(item.kind));
    tagged += item.text;
    answer(pending, tagged);
    return;
  }
  if (!state.view) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // The keys become the variable names that kDispatchBody reads, so they must change together. The
  // payload stays a string here; it is not parsed.
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(item.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(item.text.c_str()));
  webkit_web_view_call_async_javascript_function(
      state.view, kDispatchBody, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);  // no page to take it (loading, or navigated away)
      },
      nullptr);
}

// Takes the whole queue under the lock but delivers after releasing it, so other threads are not
// held up by WebKit calls. Clearing `scheduled` under the same lock means that an item pushed
// during delivery adds a new callback instead of being stranded.
gboolean drain(gpointer) {
  std::deque<Outgoing> items;
  {
    std::lock_guard<std::mutex> lock(queue().mutex);
    items.swap(queue().items);
    queue().scheduled = false;
  }
  for (Outgoing& item : items) deliver(item);
  return G_SOURCE_REMOVE;
}

void push(Outgoing item) {
  std::lock_guard<std::mutex> lock(queue().mutex);
  if (!queue().open) return;
  queue().items.push_back(std::move(item));
  if (!queue().scheduled) {
    queue().scheduled = true;
    g_idle_add(drain, nullptr);
  }
}

// Replies on the main thread before the host has seen the call.
void refuse_now(WebKitScriptMessageReply* reply, JSCValue* message, const char* text) {
  // The call never enters the pending table, so this takes its own references for answer to
  // release.
  answer(Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
         std::string("e") + text);
}

// Sets `ok` to false for a missing or non-string property; an empty string is still accepted. The
// length comes from the bytes, so a NUL inside the text does not end it.
std::string string_property(JSCValue* object, const char* name, bool& ok) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  ok = value && jsc_value_is_string(value);
  std::string out;
  if (ok) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out.assign(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (value) g_object_unref(value);
  return out;
}

// TRUE tells WebKit that the reply is taken care of, even when it is sent later; the references
// kept in the pending table make that possible.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  BridgeState& state = bridge();
  Shell& sh = shell();
  // Only the application's own pages reach the commands (the main frame; navigation keeps every
  // frame on the scheme).
  const char* page = state.view ? webkit_web_view_get_uri(state.view) : nullptr;
  // With no view open the address is null, which is_app_address rejects, so the call is refused.
  if (!is_app_address(page)) {
    refuse_now(reply, message, "commands answer only the application's own pages");
    return TRUE;
  }
  bool name_ok = false, args_ok = false;
  std::string name, args;
  if (jsc_value_is_object(message)) {
    name = string_property(message, "cmd", name_ok);
    args = string_property(message, "args", args_ok);
  }
  if (!name_ok || !args_ok) {
    refuse_now(reply, message, "malformed invocation");
    return TRUE;
  }
  std::uint64_t call = state.next_call++;
  // The entry is stored before the host learns the number, so a reply has something to find.
  state.pending.emplace(
      call, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
  if (!sh.host.invoke) {
    queue_reply(call, TESSALY_SHELL_REPLY_REFUSAL, "no command dispatcher", 22);
    return TRUE;
  }
  // Both strings are locals of this function: their pointers end with it, so a host that works on
  // after returning needs its own copy.
  sh.host.invoke(sh.host.user, call, name.data(), name.size(), args.data(), args.size());
  return TRUE;
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* manager) {
  std::string source;
  if (tessaly_bridge_script_count > 0)
    source.assign(reinterpret_cast<const char*>(tessaly_bridge_script[0].data), tessaly_bridge_script[0].size);
  std::string allow = std::string(kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  // The part after "::" must equal kHandler. Connecting before the registration leaves no moment
  // when a message could arrive unheard.
  g_signal_connect(manager, "script-message-with-reply-received::tessaly", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
}

void open_page_bridge(WebKitWebView* view) {
  bridge().view = view;
  std::lock_guard<std::mutex> lock(queue().mutex);
  queue().open = true;
}

// The queue is closed and emptied first, so a drain already scheduled finds nothing to deliver.
// The waiting calls are then rejected through WebKit's own error path, not with a tagged answer.
void close_page_bridge() {
  {
    std::lock_guard<std::mutex> lock(queue().mutex);
    queue().open = false;
    queue().items.clear();
  }
  BridgeState& state = bridge();
  state.view = nullptr;
  for (auto& [call, pending] : state.pending) {
    webkit_script_message_reply_return_error_message(pending.reply, "the window closed");
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  state.pending.clear();
}

// A null text counts as empty, whatever `size` says.
void queue_reply(std::uint64_t call, int kind, const char* text, std::size_t size) {
  push(Outgoing{true, call, kind, {}, valid_utf8(text ? text : "", text ? size : 0)});
}

// A null payload is sent as the four characters of JSON null, so the page still gets parsable
// text; a null event name sends nothing.
void queue_event(const char* event, const char* payload_json, std::size_t size) {
  if (!event) return;
  push(Outgoing{false, 0, 0, valid_utf8(event, std::strlen(event)),
                valid_utf8(payload_json ? payload_json : "null", payload_json ? size : 4)});
}

}  // namespace tessaly::platform::window_shell
