#pragma once

/*
 * The window shell module's C interface.
 *
 * The window (GTK 3 + WebKitGTK) lives in a module that only window mode opens with dlopen, so the
 * token helper never maps GTK or WebKit. The module exports one function (TESSALY_SHELL_ENTRY_SYMBOL)
 * that hands out the table of operations below. Nothing of our C++ types crosses this line: texts are
 * (pointer, size) pairs, callbacks are plain function pointers with a user pointer.
 *
 * One shell per process. Unless an operation says otherwise it is called on the thread that calls
 * `run` (the GTK main thread).
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSALY_SHELL_ABI_VERSION 1u

/* A served front-end file, looked up by `path` ("/index.html"); the query of a request is ignored. */
typedef struct TessalyShellAsset {
  const char* path;
  const char* mime_type;
  const unsigned char* data;
  size_t size;
} TessalyShellAsset;

/* How one invocation ended (the page's promise resolves, rejects with a value, or rejects with a text). */
enum TessalyShellReplyKind {
  TESSALY_SHELL_REPLY_VALUE = 0,     /* the JSON text of the result */
  TESSALY_SHELL_REPLY_REJECTION = 1, /* the JSON text of the rejection value */
  TESSALY_SHELL_REPLY_REFUSAL = 2,   /* a plain text: the bridge or the dispatcher refused the call */
};

/* Outcome of claiming the single instance. */
enum TessalyShellInstance {
  TESSALY_SHELL_INSTANCE_PRIMARY = 0,         /* this process is the one instance; it listens for later starts */
  TESSALY_SHELL_INSTANCE_HANDED_OVER = 1,     /* a running instance showed its window; this start should end */
  TESSALY_SHELL_INSTANCE_FAILED = 2,          /* see the error text */
  TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE = 3, /* the instance folder cannot hold the lock; the text names it */
};

typedef struct TessalyShellWindow {
  const char* application_id; /* program name: the web view's data directories and the window class */
  const char* title;
  int width, height;         /* initial inner size, logical pixels */
  int min_width, min_height; /* minimum inner size */
  const char* content_path;  /* served path loaded at start, e.g. "/index.html" */
  const char* icon_path;     /* served PNG for the window icon, or NULL */
} TessalyShellWindow;

typedef struct TessalyShellHost {
  void* user;
  /* A page invocation (main thread). The host answers every call exactly once with `reply`, from any
   * thread, also when it cannot run it. `name` and `args_json` are valid only during the call. */
  void (*invoke)(void* user, uint64_t call, const char* name, size_t name_size, const char* args_json,
                 size_t args_size);
  /* Runs once the window exists and its content is loading, before events are served (main thread). */
  void (*setup)(void* user);
} TessalyShellHost;

typedef struct TessalyShellConfig {
  TessalyShellWindow window;
  const TessalyShellAsset* assets; /* NULL: the front end embedded in the module */
  size_t asset_count;
  const char* downloads_dir; /* where `<a download>` saves */
  int developer_tools;       /* non-zero only in a debug build */
} TessalyShellConfig;

typedef void (*TessalyShellDone)(void* user, int ok);

typedef struct TessalyShellApi {
  uint32_t abi_version;

  /* Takes the lock file in `dir` (NULL: the user's instance folder, $XDG_RUNTIME_DIR/tessaly or a
   * 0700 folder /tmp/tessaly-<uid>, outside the program's data) and listens on the socket beside it;
   * when another process holds the lock, asks it to show its window instead. May run before `run`. A
   * primary instance with an error text could not open its socket: later starts cannot reach it.
   * Called again by the primary instance, from any thread, it takes the lock and the socket anew when
   * they are gone from the folder and otherwise changes nothing. */
  int (*claim_instance)(const char* dir, char* error, size_t error_size);

  /* Opens the display and the window, runs `host->setup`, serves the event loop until the window is
   * closed. 0 on a normal end; -1 with the reason in `error`. */
  int (*run)(const TessalyShellConfig* config, const TessalyShellHost* host, char* error, size_t error_size);

  /* Any thread. Answers `call`; a second answer for the same call is dropped. */
  void (*reply)(uint64_t call, int kind, const char* text, size_t size);
  /* Any thread. Delivers an event to the page's listeners, in the order of the calls. */
  void (*emit)(const char* event, const char* payload_json, size_t size);

  /* Main thread, while the window exists. */
  char* (*window_address)(void); /* the web view's current address (free with free_text), or NULL */
  void (*clear_browsing_data)(TessalyShellDone done, void* user); /* done(ok) later, on the main thread */
  void (*load_address)(const char* address);
  void (*free_text)(char* text);

  /* Optional, before `run` (main thread): opens the display and starts loading `content_path` in
   * the web view, so that the web view's processes start while the program loads the rest. 0, or -1
   * with the reason in `error` (`run` then tries again and reports it). */
  int (*begin)(const char* application_id, const char* content_path, char* error, size_t error_size);
} TessalyShellApi;

/* The exported entry: the operations for `abi_version`, or NULL when the module does not speak it. */
typedef const TessalyShellApi* (*TessalyShellEntry)(uint32_t abi_version);
#define TESSALY_SHELL_ENTRY_SYMBOL "tessaly_window_shell_entry"
#define TESSALY_SHELL_MODULE_NAME "tessaly-window.so"

#ifdef __cplusplus
}
#endif
