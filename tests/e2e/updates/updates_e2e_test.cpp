// Self-update through `tessaly-driver --session`: an HTTPS release feed on loopback with a CA
// made by openssl for the test, packages built by python's zipfile and signed by minisign, and a
// program folder of stand-ins that the update replaces.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/build_config.hpp"
#include "fakes/sanitizer_environment.hpp"
#include "fakes/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tessaly::fakes::read_file;
using tessaly::fakes::write_file;

// 256 MiB, that is 256 * 1024 * 1024 bytes. The refusal text that the size test looks for spells
// the same number out in digits, so the two have to change together.
constexpr std::uint64_t kLimit = 268'435'456;

// Returns the raw wait status of std::system, so callers compare it with 0 and nothing else: a
// command that exits 1 comes back as 256 on Linux. The parentheses make the redirection cover a
// whole chain of commands joined by &&, not just its last one.
int shell(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

// What the fake feed answers; changed by the tests between sessions.
struct Feed {
  // The handlers run on the server's threads while the tests change these fields, so both sides
  // take this lock for every access.
  std::mutex mutex;
  std::string manifest;
  int manifest_status = 200;
  std::string package;
  int package_status = 200;
  bool chunked = false;
  std::uint64_t announce = 0;         // a declared length of its own (the body is endless filler)
  bool endless = false;               // chunked filler without end
  bool trickle = false;               // chunked, four bytes a second until the client goes away
  std::size_t cut = 0;                // the package's length announced, the connection closed after this many bytes
  // Grows by one entry per request for the manifest, across all sessions of a test; SetUp empties
  // it.
  std::vector<std::string> channels;  // X-Update-Channel of each manifest request
  int package_requests = 0;
  // Called on a server thread with the mutex above already held, so the callback must not lock it
  // again. It may change files, but a session cannot be waited for from inside it.
  std::function<void()> on_package;  // run as the package is asked for
};

// What one run of the driver left behind. Its output is one JSON object a line, of two kinds: an
// answer carries "command", a status event carries "event" and "payload". The two are told apart
// by those keys alone.
struct Session {
  int pid = -1;
  // Stays -1 when the driver was ended by a signal, for example by the new program's kill probe or
  // by the file size limit.
  int exit_code = -1;
  std::vector<json> lines;

  // Copies the payloads out in the order the driver wrote them. The vector is a temporary for the
  // caller, so a test keeps it, or a copy of an element, whenever it looks at an event in more
  // than one statement.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const json& l : lines)
      if (l.contains("event")) out.push_back(l["payload"]);
    return out;
  }
  // Finds the first answer to the command, so a command sent twice in one session needs its own
  // loop over the lines. Null means that it was not answered, which is the expected result of an
  // installation that succeeds. The pointer refers into `lines` and is valid as long as the
  // session object is.
  const json* answer(const std::string& command) const {
    for (const json& l : lines)
      if (l.value("command", "") == command) return &l;
    return nullptr;
  }
};

// The certificates, signing keys and HTTPS server are made once and shared by the tests; each test
// gets a folder of its own with a program folder, a data folder and the driver's input and output.
// A typical test builds a zip with make_zip, signs it, gives the bytes to serve_package and the
// manifest to offer, runs session, and then compares answers, events and files on disk.
class UpdatesEndToEnd : public ::testing::Test {
 protected:
  // When one of the three tools is missing this returns before the server exists. The null server_
  // is then the mark by which SetUp skips each test and TearDownTestSuite does nothing.
  static void SetUpTestSuite() {
    if (shell("command -v minisign") != 0 || shell("command -v openssl") != 0 || shell("command -v python3") != 0)
      return;
    // The process id keeps two runs of the test program at the same time out of each other's
    // folder. The removal below clears what an earlier process with the same id may have left.
    work_ = fs::path(TESSALY_E2E_WORK) / ("suite-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    // This path goes into the shell commands unquoted, so TESSALY_E2E_WORK has to be a path
    // without spaces or characters that the shell treats specially.
    const std::string w = work_.string();
    // A throwaway CA and a certificate for 127.0.0.1 signed by it.
    shell("cd " + w +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
          " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
          " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"
          " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
          " -extfile san.ext");
    // Two key pairs without a password, so that signing never prompts. The driver is told to
    // accept a.pub; b exists to make a well-formed signature by a key it does not accept.
    for (const char* name : {"a", "b"})
      shell("minisign -G -W -f -p " + w + "/" + name + ".pub -s " + w + "/" + name + ".key");
#ifdef TESSALY_E2E_WINDOW_MODULE
    // This build's tessaly and window module, without their debug information.
    fs::create_directories(work_ / "build");
    shell("strip -o " + w + "/build/tessaly " + TESSALY_E2E_TESSALY + " && strip -o " + w +
          "/build/tessaly-window.so " + TESSALY_E2E_WINDOW_MODULE);
#endif

    server_ = std::make_unique<httplib::SSLServer>((work_ / "server.pem").c_str(), (work_ / "server.key").c_str());
    // A slow reader is waited for far longer than the program waits for a silent feed (15 s).
    server_->set_read_timeout(300, 0);
    server_->set_write_timeout(300, 0);
    // The lock is held while the manifest is copied into the response, so a request sees a whole
    // manifest even if a test replaces it at that moment.
    server_->Get("/latest.json", [](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(feed_.mutex);
      feed_.channels.push_back(req.get_header_value("X-Update-Channel"));
      res.status = feed_.manifest_status;
      res.set_content(feed_.manifest, "application/json");
    });
    // Holds the lock until the handler returns, but the content providers set here run after that,
    // while the response is being sent. They therefore carry what they need with them, the body
    // and the cut, and do not read feed_.
    server_->Get("/pkg.zip", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(feed_.mutex);
      ++feed_.package_requests;
      // Runs before the response is built, so whatever it puts on disk appears after the session's
      // check and before its installation.
      if (feed_.on_package) feed_.on_package();
      res.status = feed_.package_status;
      // The special modes are tried in a fixed order and the first one set wins: announce,
      // trickle, endless, cut, chunked. With none set the package goes out whole with its length.
      if (feed_.announce) {
        res.set_content_provider(feed_.announce, "application/zip",
                                 [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                   // One shared block serves each call, and the minimum trims the
                                   // last write so that the body has exactly the announced length.
                                   // For 268435457 bytes that would be 4096 full blocks of 65536
                                   // and then a single byte.
                                   static const std::string filler(64 * 1024, 'z');
                                   return sink.write(filler.data(), std::min(length, filler.size()));
                                 });
        return;
      }
      if (feed_.trickle) {
        res.set_chunked_content_provider("application/zip", [](std::size_t, httplib::DataSink& sink) {
          // Runs once for each piece, which makes the rate four bytes a second. The writability
          // test ends the response once the client has closed the connection; without it the pause
          // would go on for a reader that is no longer there.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return sink.is_writable() && sink.write("zzzz", 4);
        });
        return;
      }
      if (feed_.endless) {
        res.set_chunked_content_provider("application/zip", [](std::size_t, httplib::DataSink& sink) {
          // sink.done() is not called here, so the response has no regular end: it stops when a
          // write fails because the client hung up.
          static const std::string filler(1024 * 1024, 'z');
          return sink.write(filler.data(), filler.size());
        });
        return;
      }
      // Shared ownership, because the providers below are called after this handler has returned
      // and released the lock. A package served later does not change a transfer that is already
      // running.
      auto body = std::make_shared<std::string>(feed_.package);
      if (feed_.cut) {
        // The header promises the full size, but the body stops early. With a cut of 700 the first
        // call, at offset 0, writes 700 bytes; the next, at offset 700, returns false, which makes
        // the server drop the connection. The cut must be smaller than the package for this to be
        // a short transfer.
        res.set_content_provider(body->size(), "application/zip",
                                 [body, cut = feed_.cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;
                                   return sink.write(body->data() + offset, cut - offset);
                                 });
        return;
      }
      if (feed_.chunked) {
        res.set_chunked_content_provider("application/zip", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            // Sends the closing chunk. Without it the client could not tell that the body is
            // complete, since no length was announced.
            sink.done();
            return true;
          }
          return sink.write(body->data() + offset, std::min<std::size_t>(64 * 1024, body->size() - offset));
        });
      } else {
        res.set_content(*body, "application/zip");
      }
    });
    // Sends the client from HTTPS to a plain HTTP address, which the download is expected to
    // refuse. The port is read when the request arrives, because it is not known yet when this
    // handler is registered.
    server_->Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/pkg.zip");
    });
    // Binding is separate from listening so that the port is known before the thread starts. The
    // system picks a free one, which lets several runs share a machine.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The loop that follows waits until the server runs, so the first session cannot come too
    // early and a later stop() finds a running server.
    server_thread_ = std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The order matters: stop() makes listen_after_bind return, without which the join would wait
  // forever, and the server object may go only once its thread no longer uses it.
  static void TearDownTestSuite() {
    if (!server_) return;
    server_->stop();
    server_thread_.join();
    server_.reset();
    fs::remove_all(work_);
  }

  // Gives each test a fresh folder and a feed in its plain mode, so the tests do not depend on
  // their order.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "minisign, openssl or python3 is missing";
    // Test names are unique within the fixture, so no two tests share a folder, and the folder's
    // name tells whose files are in it.
    home_ = work_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(home_);
    fs::create_directories(home_ / "prog");
    // The program folder as installed, of stand-ins: only their names and bytes matter here.
    for (const char* name : {"tessaly", "tessaly-app.so", "tessaly-window.so"})
      write_file(home_ / "prog" / name, std::string("installed ") + name);
    // The switches go back to their plain values here, but the manifest and the package bytes stay
    // from the test before. A test that lets the driver check or download has to set them itself.
    std::lock_guard lock(feed_.mutex);
    feed_.manifest_status = 200;
    feed_.package_status = 200;
    feed_.chunked = feed_.endless = feed_.trickle = false;
    feed_.announce = 0;
    feed_.cut = 0;
    feed_.channels.clear();
    feed_.package_requests = 0;
    feed_.on_package = nullptr;
  }

  // The host is the literal address because the server's certificate names it; the TLS check of
  // the driver would refuse a host that the certificate does not list.
  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // A ZIP made by python's zipfile: entries of (name, source file or text, unix mode).
  fs::path make_zip(const std::string& name,
                    const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
    // The entries travel to python in a JSON file rather than on the command line, so names such
    // as "../evil" and texts with any characters need no shell quoting.
    json spec = json::array();
    for (const auto& [entry, source, mode] : entries) spec.push_back({entry, source, mode});
    write_file(home_ / "zip-spec.json", spec.dump());
    fs::path out = home_ / name;
    // A source that exists as a path is packed by its contents, anything else is packed as literal
    // text: "mine" becomes a file of four bytes. The upper half of external_attr holds the Unix
    // mode, so 0120777 makes the entry a symbolic link whose target is its text. ZipInfo is filled
    // by hand so that the odd names and modes of the bad packages arrive as given.
    write_file(home_ / "make_zip.py",
               "import json, sys, zipfile, os\n"
               "spec = json.load(open(sys.argv[1]))\n"
               "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    for name, source, mode in spec:\n"
               "        info = zipfile.ZipInfo(name)\n"
               "        info.external_attr = mode << 16\n"
               "        info.compress_type = zipfile.ZIP_DEFLATED\n"
               "        data = open(source, 'rb').read() if os.path.exists(source) else source.encode()\n"
               "        z.writestr(info, data)\n");
    EXPECT_EQ(shell("python3 " + (home_ / "make_zip.py").string() + " " + (home_ / "zip-spec.json").string() + " " +
                    out.string()),
              0);
    return out;
  }

  // The three files of the program, the new tessaly and the stand-in modules.
  static std::vector<std::tuple<std::string, std::string, unsigned>> program_entries() {
    // The modes include the file type bits, 0100000 for a regular file. The modules are packed as
    // 0644 on purpose for the install test, which expects 0755 on all three files afterwards and
    // so shows that the installation sets the mode itself.
    return {{"tessaly", TESSALY_E2E_FAKE_NEW, 0100755},
            {"tessaly-app.so", TESSALY_E2E_FAKE_MODULE, 0100644},
            {"tessaly-window.so", TESSALY_E2E_FAKE_MODULE, 0100644}};
  }
  fs::path good_package() { return make_zip("good.zip", program_entries()); }

  // The signature file of `file` in Base64, made by minisign with key `key` and the trusted
  // comment that the release tooling writes.
  std::string sign(const fs::path& file, const std::string& key = "a", bool legacy = false,
                   const std::string& comment = "version:99.0.0") {
    // The signature always lands beside the package under the same name, so signing the same file
    // again replaces the earlier one. The returned string is what callers keep; the test of the
    // edited comment also reads the file of its latest call.
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    // The legacy switch asks minisign for its older signature format. The trusted comment is
    // passed in single quotes, so it must not contain one itself.
    EXPECT_EQ(shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (work_ / (key + ".key")).string() +
                    " -m " + file.string() + " -x " + sig.string() + " -t '" + comment + "'"),
              0);
    return tessaly::core::base64_encode(read_file(sig));
  }

  void offer(const std::string& version, const std::string& package_url, const std::string& signature,
             const std::string& notes = "修复了一些问题") {
    // Changes only what the feed announces; the bytes behind the address come from serve_package.
    // The second platform is there so that the driver has to choose its own entry: its address and
    // signature are of no use to a Linux build.
    json manifest = {{"version", version},
                     {"notes", notes},
                     {"pub_date", "2026-12-01T10:00:00+08:00"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}},
                       {"darwin-x86_64", {{"url", "https://nowhere.test/mac.tar.gz"}, {"signature", "x"}}}}}};
    std::lock_guard lock(feed_.mutex);
    feed_.manifest = manifest.dump();
  }
  void serve_package(const fs::path& file) {
    std::lock_guard lock(feed_.mutex);
    feed_.package = read_file(file);
  }

  std::map<std::string, std::string> environment() const {
    // This is the whole environment of the driver, apart from the sanitizer options added later:
    // proxies, locale and data folders of the person running the tests do not reach it. The new
    // program started by an installation inherits it too, which is how it finds the marker file.
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},  // the window's instance lock, the test's own
            {"LANG", "C.UTF-8"},
            {"TESSALY_TEST_UPDATE_ENDPOINT", url("/latest.json")},
            {"TESSALY_TEST_UPDATE_PUBKEY", tessaly::core::base64_encode(read_file(work_ / "a.pub"))},
            {"TESSALY_TEST_UPDATE_CHANNEL", "internal-test"},
            {"TESSALY_TEST_UPDATE_CA_FILE", (work_ / "ca.pem").string()},
            {"TESSALY_TEST_UPDATE_PROGRAM_DIR", (home_ / "prog").string()},
            {"TESSALY_FAKE_NEW_MARKER", (home_ / "restarted.txt").string()}};
  }

  // Runs the driver in session mode with `commands` as its input.
  // With `file_size_limit`, a write that makes any one file larger ends the driver (SIGXFSZ).
  Session session(const std::vector<std::string>& commands, std::map<std::string, std::string> env = {},
                  rlim_t file_size_limit = RLIM_INFINITY) {
    // An empty map stands for the default, so a test that wants a variation starts from
    // environment() and changes entries in it.
    if (env.empty()) env = environment();
    tessaly::fakes::keep_sanitizer_options(env);
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    // All commands lie in a file before the driver starts, and the end of that file ends its
    // input. The outputs go to files as well, so the driver cannot block on a pipe that nobody
    // empties while this function waits.
    write_file(home_ / "session.in", input);
    const fs::path out = home_ / "session.out";
    pid_t pid = ::fork();
    // The child replaces itself by the driver. If that fails it leaves by _exit with 127, without
    // running the test framework's own exit code a second time.
    if (pid == 0) {
      std::vector<std::string> entries;
      for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
      // The pointers lead into the strings of `entries`, which therefore must not change between
      // here and the execve. The list has to end with a null pointer.
      std::vector<char*> envp;
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      int in = ::open((home_ / "session.in").c_str(), O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open((home_ / "session.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::chdir(home_.c_str());
      // Set in the child, so the test process itself stays unlimited, and kept across execve. The
      // hard limit equals the soft one, so the driver cannot raise it again without privileges.
      if (file_size_limit != RLIM_INFINITY) {
        rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      const char* argv[] = {TESSALY_E2E_DRIVER, "--session", nullptr};
      ::execve(argv[0], const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    Session s;
    s.pid = pid;
    int status = 0;
    // Polls every 20 ms, because a blocking wait could hang the whole suite. The counter adds up
    // the pauses: 300000 is about five minutes or 15000 rounds, after which the driver is killed
    // and reaped and the test fails.
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited += 20) {
      if (waited > 300000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the session did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a regular exit has a code. A driver that was killed, by the time limit above or by a
    // signal of its own making, is reported as -1.
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(read_file(out));
    std::string line;
    while (std::getline(lines, line)) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value: the test
      // fails with that line in its message, and the remaining lines are still collected. It also
      // means the driver may print nothing but JSON on its standard output.
      auto parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      if (!parsed.is_discarded()) s.lines.push_back(parsed);
    }
    return s;
  }

  // The names in `dir`, none when it is missing.
  static std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    // With the error code form a missing folder gives an empty iteration instead of an exception.
    // The callers ask whether something was left behind, and a folder that was never made is as
    // good an answer as an empty one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    return names;
  }
  std::map<std::string, std::string> folder(const fs::path& dir) {
    // Maps each name to its full contents, so one comparison of two such maps shows a file that
    // was added, removed or changed. Modes are not part of it, and a missing folder throws.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
      files[entry.path().filename().string()] = read_file(entry.path());
    return files;
  }
  // Exit code of the program folder's tessaly started with `arg`, as a user starts it: without a
  // display, its output in start.err.
  int start_program(const std::string& arg) {
    // Works like session, but starts the program that is installed in the test's folder instead of
    // the driver, with one argument and no input.
    auto env = environment();
    tessaly::fakes::keep_sanitizer_options(env);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<std::string> entries;
      for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      int null_fd = ::open("/dev/null", O_RDWR);
      int e = ::open((home_ / "start.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(e, 2);
      const std::string program = (home_ / "prog" / "tessaly").string();
      const char* argv[] = {program.c_str(), arg.c_str(), nullptr};
      ::execve(argv[0], const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    int status = 0;
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited += 20) {
      // About two minutes of pauses, then the program is killed and -1 returned, the same value as
      // for a death by signal.
      if (waited > 120000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The last line that a start of the program (or of a stand-in) wrote into the marker file.
  std::string last_start() {
    // A missing marker file is read as an empty text, so the result is empty when nothing has been
    // started yet. Each start appends a line, and the final newline adds no empty one, so the last
    // line read belongs to the latest start.
    std::istringstream lines(fs::exists(home_ / "restarted.txt") ? read_file(home_ / "restarted.txt") : "");
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    return last;
  }

  // Names in the folder that holds the program folder, but the program folder's own.
  std::vector<std::string> leftovers() {
    // The updater works in folders beside the program folder whose names start with
    // ".prog.update-", where "prog" is the program folder's own name. This prefix has to follow
    // any change of that naming, because the checks that nothing is left look at these names
    // alone.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_))
      if (entry.path().filename().string().find(".prog.update-") == 0) names.push_back(entry.path().filename());
    return names;
  }
  // Lies below the XDG_DATA_HOME that environment() sets. Its parent folder is also where the
  // driver keeps a download while it runs, so several tests look there for remains.
  fs::path receipt() const { return home_ / "data" / "cn.velmora.tessaly" / "updates" / "update-state.json"; }

  static fs::path work_;
  static Feed feed_;
  // Null until SetUpTestSuite has found its tools and made the certificates; the other fixture
  // functions use that as their sign that the suite can run.
  static std::unique_ptr<httplib::SSLServer> server_;
  static std::thread server_thread_;
  static int port_;
  fs::path home_;
};

fs::path UpdatesEndToEnd::work_;
Feed UpdatesEndToEnd::feed_;
std::unique_ptr<httplib::SSLServer> UpdatesEndToEnd::server_;
std::thread UpdatesEndToEnd::server_thread_;
int UpdatesEndToEnd::port_ = 0;

// Runs one check per manifest and compares three views of the outcome: the answer, the last event
// and the blocker message.
TEST_F(UpdatesEndToEnd, CheckAnswersByVersionAndRefusedAddresses) {
  const std::string current = tessaly::core::build::kVersion;
  struct Case {
    std::string version;
    std::string package_url;
    bool ok;
    std::string phase;
    std::string message;  // blockerMessage on failure
    std::string detail;   // in the technical detail on failure
  };
  const std::string unavailable = "更新服务暂时不可用，请检查网络、代理或稍后重试。";
  // The versions probe the ordering rules: a prerelease of the current version counts as older
  // than it, while 99.0.0-beta.1 is still newer. 0.10.0 has to be above this build's own version
  // for its case to hold, so that line needs another number once the build reaches it. The bad
  // addresses are refused during the check, before any download is asked for.
  const Case cases[] = {
      {current, url("/pkg.zip"), true, "up_to_date", "", ""},
      {"99.0.0", url("/pkg.zip"), true, "available", "", ""},
      {"0.10.0", url("/pkg.zip"), true, "available", "", ""},
      {current + "-rc.1", url("/pkg.zip"), true, "up_to_date", "", ""},
      {"99.0.0-beta.1", url("/pkg.zip"), true, "available", "", ""},
      {"99.0.0", "http://127.0.0.1:1/pkg.zip", false, "failed", "正式更新包下载地址必须使用 HTTPS。",
       "正式更新包下载地址必须使用 HTTPS。"},
      {"99.0.0", "https://user:pw@127.0.0.1:1/pkg.zip", false, "failed", "更新清单包含无效的下载地址。",
       "更新清单包含无效的下载地址。"},
      {"not-a-version", url("/pkg.zip"), false, "failed", unavailable, "not a semantic version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.package_url);
    // The signature is a dummy and the good cases still succeed: a check does not look at it, only
    // a download does.
    offer(c.version, c.package_url, "sig");
    Session s = session({"check_for_assistant_update"});
    const json* answer = s.answer("check_for_assistant_update");
    ASSERT_TRUE(answer);
    auto events = s.events();
    // Exactly two statuses belong to one check, the start and the outcome. Asserted before the
    // indexing below, which would be invalid on a shorter list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["phase"], "checking");
    EXPECT_EQ(events[1]["phase"], c.phase);
    // Each status is sent as a full object. A field added to or removed from it has to be counted
    // here, and the number is the same for success and failure.
    EXPECT_EQ(events[1].size(), 22u);
    if (c.ok) {
      ASSERT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
      EXPECT_EQ((*answer)["value"], events[1]);
      // Both directions at once: the version is null when up to date and present when an update is
      // available.
      EXPECT_EQ((*answer)["value"]["availableVersion"].is_null(), c.phase == "up_to_date");
      if (c.phase == "available") {
        EXPECT_EQ((*answer)["value"]["releaseNotes"], "修复了一些问题");
        EXPECT_EQ((*answer)["value"]["publishedAt"], "2026-12-01T10:00:00+08:00");
        EXPECT_TRUE((*answer)["value"]["canDownload"].get<bool>());
      }
    } else {
      EXPECT_FALSE((*answer)["ok"].get<bool>());
      EXPECT_EQ((*answer)["error"]["code"], "UPDATE_CHECK_FAILED");
      EXPECT_EQ((*answer)["error"]["stage"], "update_check");
      EXPECT_EQ(events[1]["blockerMessage"], c.message);
      EXPECT_NE((*answer)["error"]["technical"]["detail"].get<std::string>().find(c.detail), std::string::npos)
          << answer->dump();
      EXPECT_FALSE(events[1]["canDownload"].get<bool>());
    }
  }
  // The list must not be empty, otherwise the loop below would pass without having compared
  // anything.
  std::lock_guard lock(feed_.mutex);
  ASSERT_FALSE(feed_.channels.empty());
  for (const auto& channel : feed_.channels) EXPECT_EQ(channel, "internal-test");
}

// Follows a check through its kinds of failure: an HTTP error, a feed that is not fully
// configured, a certificate from an unknown authority and an address where nothing listens.
TEST_F(UpdatesEndToEnd, CheckFailuresAndAMissingConfiguration) {
  {
    // An error page larger than any manifest: its status is what the check reports.
    std::lock_guard lock(feed_.mutex);
    feed_.manifest_status = 500;
    feed_.manifest = "<html><body>" + std::string(2u << 20, 'x') + "</body></html>";
  }
  // The status shows the code's message; the updater's description is the technical detail.
  const std::string unavailable = "更新服务暂时不可用，请检查网络、代理或稍后重试。";
  // Both commands run in one session, because what a check has found lives in the running driver
  // and is gone with the next session.
  Session failed = session({"check_for_assistant_update", "download_assistant_update"});
  const json& error = (*failed.answer("check_for_assistant_update"))["error"];
  EXPECT_EQ(error["code"], "UPDATE_CHECK_FAILED");
  EXPECT_EQ(error["technical"]["detail"], "the release feed answered HTTP 500");
  EXPECT_EQ(failed.events().back()["blockerMessage"], unavailable);
  // After a failed check nothing is pending.
  EXPECT_EQ((*failed.answer("download_assistant_update"))["error"]["code"], "UPDATE_NOT_AVAILABLE");

  auto env = environment();
  env["TESSALY_TEST_UPDATE_ENDPOINT"] = "";
  Session none = session({"get_assistant_update_status", "check_for_assistant_update"}, env);
  const json& status = (*none.answer("get_assistant_update_status"))["value"];
  EXPECT_EQ(status["phase"], "not_configured");
  EXPECT_EQ(status["blockerMessage"], "更新 endpoint 与 public key 必须同时配置。");
  const json& refused = (*none.answer("check_for_assistant_update"))["error"];
  EXPECT_EQ(refused["code"], "UPDATE_NOT_CONFIGURED");
  // The refusal comes before the check begins, so not even its first "checking" status is sent.
  EXPECT_TRUE(none.events().empty());

  // An untrusted certificate and a feed that nothing answers at are transport failures.
  for (const bool untrusted : {true, false}) {
    SCOPED_TRACE(untrusted ? "untrusted" : "unreachable");
    // Built anew in each round, so that the change made for one case does not carry over into the
    // other.
    env = environment();
    if (untrusted)
      env.erase("TESSALY_TEST_UPDATE_CA_FILE");
    else
      env["TESSALY_TEST_UPDATE_ENDPOINT"] = "https://127.0.0.1:1/latest.json";
    Session s = session({"check_for_assistant_update"}, env);
    const json& refused = (*s.answer("check_for_assistant_update"))["error"];
    EXPECT_EQ(refused["code"], "UPDATE_CHECK_FAILED");
    // Only the beginning is compared: rfind with position 0 is a test for a prefix. What follows
    // is the transport's own wording, which differs between the two cases.
    EXPECT_EQ(refused["technical"]["detail"].get<std::string>().rfind("the release feed could not be read: ", 0), 0u)
        << refused.dump();
    EXPECT_EQ(s.events().back()["blockerMessage"], unavailable);
  }
}

// Downloads the same package under different signatures and transfer conditions and checks which
// error, verification state and follow-up actions the driver reports.
TEST_F(UpdatesEndToEnd, DownloadOutcomes) {
  const fs::path package = good_package();
  const std::string good = sign(package);
  const std::string legacy = sign(package, "a", true);
  const std::string other_key = sign(package, "b");
  // An older release, correctly signed, that the unsigned manifest announces as the newer one;
  // and signatures whose trusted comment names no version or another one.
  const std::string older = sign(package, "a", false, "version:0.9.1");
  const std::string unversioned = sign(package, "a", false, "timestamp:1 file:pkg.zip");
  const std::string another_newer = sign(package, "a", false, "version:98.0.0");
  // The good signature again, with its trusted comment edited.
  sign(package, "a", false, "timestamp:1 version:99.0.0");
  // The edit swaps one digit and keeps the length, and the signed version 99.0.0 stays as it was.
  // The version therefore matches the manifest, and what refuses this file is the signature over
  // the trusted comment.
  std::string edited_text = read_file(fs::path(package.string() + ".minisig"));
  edited_text.replace(edited_text.find("timestamp:1"), 11, "timestamp:9");
  const std::string edited = tessaly::core::base64_encode(edited_text);
  struct Case {
    const char* name;
    std::string signature;
    std::string path;
    int status;
    bool chunked;
    std::string code;  // "" for success
    std::string verification;
    std::size_t cut = 0;
  };
  // The verification column tells how far a download came. "failed" means that the package arrived
  // and its signature or signed version was refused; "not_started" means that the transfer itself
  // failed, so there was nothing to verify.
  const Case cases[] = {
      {"with length", good, "/pkg.zip", 200, false, "", "verified"},
      {"without length", good, "/pkg.zip", 200, true, "", "verified"},
      {"legacy Ed", legacy, "/pkg.zip", 200, false, "", "verified"},
      {"another key", other_key, "/pkg.zip", 200, false, "UPDATE_SIGNATURE_INVALID", "failed"},
      {"edited trusted comment", edited, "/pkg.zip", 200, false, "UPDATE_SIGNATURE_INVALID", "failed"},
      {"older release announced as newer", older, "/pkg.zip", 200, false, "UPDATE_SIGNATURE_INVALID", "failed"},
      {"no signed version", unversioned, "/pkg.zip", 200, false, "UPDATE_SIGNATURE_INVALID", "failed"},
      {"another signed version", another_newer, "/pkg.zip", 200, false, "UPDATE_SIGNATURE_INVALID", "failed"},
      {"bad Base64", "***", "/pkg.zip", 200, false, "UPDATE_SIGNATURE_INVALID", "failed"},
      {"404", good, "/pkg.zip", 404, false, "UPDATE_DOWNLOAD_FAILED", "not_started"},
      {"redirect to http", good, "/to-http", 200, false, "UPDATE_DOWNLOAD_FAILED", "not_started"},
      {"cut short", good, "/pkg.zip", 200, false, "UPDATE_DOWNLOAD_FAILED", "not_started", 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_package(package);
    {
      std::lock_guard lock(feed_.mutex);
      feed_.package_status = c.status;
      feed_.chunked = c.chunked;
      feed_.cut = c.cut;
    }
    offer("99.0.0", url(c.path), c.signature);
    Session s = session({"check_for_assistant_update", "download_assistant_update"});
    const json* answer = s.answer("download_assistant_update");
    ASSERT_TRUE(answer);
    auto events = s.events();
    // The check sends two statuses, the download at least a first and a last one. That makes index
    // 2 the start of the download and keeps the ranges below valid.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[2]["phase"], "downloading");
    const json& last = events.back();
    EXPECT_EQ(last["verification"], c.verification);
    // The download was kept in the updates folder without a name: nothing is left there.
    EXPECT_EQ(folder_names(receipt().parent_path()), std::vector<std::string>{});
    if (c.code.empty()) {
      ASSERT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
      EXPECT_EQ(last["phase"], "ready_to_install");
      EXPECT_EQ(last["downloadedBytes"], read_file(package).size());
      EXPECT_EQ(last["totalBytes"], read_file(package).size());
      EXPECT_EQ(last["progressPercent"], 100);
      EXPECT_TRUE(last["canInstall"].get<bool>());
      // Progress: one status per whole percent at most; without a length one status without a figure.
      std::vector<json> progress(events.begin() + 3, events.end() - 1);
      // These are the statuses between the start of the download and its outcome, none at all if
      // the total is four. The bound holds whatever the size of the package, so the output cannot
      // grow with the number of blocks received.
      EXPECT_LE(progress.size(), 100u);
      if (c.chunked) {
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_TRUE(progress[0]["progressPercent"].is_null());
      }
    } else {
      EXPECT_FALSE((*answer)["ok"].get<bool>());
      EXPECT_EQ((*answer)["error"]["code"], c.code);
      EXPECT_EQ(last["phase"], "failed");
      EXPECT_EQ(last["blockerMessage"], c.code == "UPDATE_SIGNATURE_INVALID"
                                            ? "下载内容的签名无效，助手已阻止安装。请导出诊断并联系支持人员。"
                                            : "当前版本未被替换，请检查网络后重新下载。");
      // After a failure the update is still pending: the user may download again without a new
      // check, but cannot install what was refused.
      EXPECT_TRUE(last["canDownload"].get<bool>());
      EXPECT_FALSE(last["canInstall"].get<bool>());
    }
  }
}

// Covers both ways of noticing an oversized package: by the length it announces and, when there is
// none, by counting what arrives.
TEST_F(UpdatesEndToEnd, TheSizeLimitStopsTheTransfer) {
  struct Case {
    const char* name;
    std::uint64_t announce;
    bool endless;
    std::string figure;  // the second number of the text ("" when only its presence is known)
  };
  // One byte over, 268435457, is the smallest length that has to be refused, and the detail must
  // repeat it. The endless body has no such figure; there the text names the number of bytes at
  // which the driver gave up.
  const Case cases[] = {
      {"announced one byte over", kLimit + 1, false, std::to_string(kLimit + 1)},
      {"unannounced and endless", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(feed_.mutex);
      feed_.announce = c.announce;
      feed_.endless = c.endless;
    }
    offer("99.0.0", url("/pkg.zip"), "sig");
    Session s = session({"check_for_assistant_update", "download_assistant_update"});
    const json& error = (*s.answer("download_assistant_update"))["error"];
    EXPECT_EQ(error["code"], "UPDATE_DOWNLOAD_FAILED");
    std::string detail = error["technical"]["detail"];
    EXPECT_EQ(detail.rfind("update package exceeds the 268435456 byte limit: ", 0), 0u) << detail;
    if (!c.figure.empty()) {
      // The number is the last word of the detail, so everything after the final space is taken.
      EXPECT_EQ(detail.substr(detail.rfind(' ') + 1), c.figure);
    }
    if (c.figure.empty()) {
      // The exact count depends on how the data was split into blocks, so it only has to lie above
      // the limit.
      EXPECT_GT(std::stoull(detail.substr(detail.rfind(' ') + 1)), kLimit);
    }
    EXPECT_EQ(folder_names(receipt().parent_path()), std::vector<std::string>{});
  }
}

// A package that arrives at four bytes a second would take years: the download ends once its speed
// has stayed below the rule's for its window, and the program folder is as it was.
TEST_F(UpdatesEndToEnd, ATricklingPackageEndsByTheSpeedRule) {
  {
    std::lock_guard lock(feed_.mutex);
    feed_.trickle = true;
  }
  // Taken before the session, so that the comparison at the end covers each file of the installed
  // program.
  const auto before = folder(home_ / "prog");
  offer("99.0.0", url("/pkg.zip"), "sig");
  const auto began = std::chrono::steady_clock::now();
  Session s = session({"check_for_assistant_update", "download_assistant_update"});
  // One second less than the rule's window, which leaves room for the two clocks not starting at
  // the same moment. A download that ended earlier would have failed for another reason than its
  // speed.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(29)) << "the rule's window is 30 s";
  const json* answer = s.answer("download_assistant_update");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["code"], "UPDATE_DOWNLOAD_FAILED") << answer->dump();
  const std::string detail = (*answer)["error"]["technical"]["detail"];
  EXPECT_EQ(detail.rfind("the update package arrived too slowly (under 1024 bytes a second for 30 s)", 0), 0u)
      << detail;
  EXPECT_EQ(s.events().back()["phase"], "failed");
  EXPECT_TRUE(s.events().back()["canDownload"].get<bool>());
  EXPECT_EQ(folder(home_ / "prog"), before);
  EXPECT_EQ(folder_names(receipt().parent_path()), std::vector<std::string>{});
}

// The complete path of a good update: check, download, verification, exchange of the program
// folder and the change into the new program.
TEST_F(UpdatesEndToEnd, InstallReplacesTheFolderAndGoesOnAsTheNewProgram) {
  const fs::path package = good_package();
  serve_package(package);
  offer("99.0.0", url("/pkg.zip"), sign(package));
  Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"});
  EXPECT_EQ(s.exit_code, 0);
  // The install gives no answer: the process went on as the new program, with the same id.
  EXPECT_FALSE(s.answer("install_assistant_update"));
  // The whole file is compared, so the new program was started for real exactly once, in the same
  // process and with the driver's own argument. Its trial run during the installation leaves the
  // marker alone.
  EXPECT_EQ(read_file(home_ / "restarted.txt"), std::to_string(s.pid) + " --session\n");
  auto events = s.events();
  ASSERT_GE(events.size(), 2u);
  // The receipt already says pending_install while the installation is still at work, so a process
  // that dies from here on leaves a trace of what it was doing.
  EXPECT_EQ(events[events.size() - 2]["phase"], "installing");
  EXPECT_EQ(events[events.size() - 2]["lastUpdate"]["status"], "pending_install");
  EXPECT_EQ(events.back()["phase"], "restart_required");
  EXPECT_TRUE(events.back()["requiresRestart"].get<bool>());

  auto files = folder(home_ / "prog");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["tessaly"], read_file(TESSALY_E2E_FAKE_NEW));
  EXPECT_EQ(files["tessaly-app.so"], read_file(TESSALY_E2E_FAKE_MODULE));
  EXPECT_EQ(files["tessaly-window.so"], read_file(TESSALY_E2E_FAKE_MODULE));
  // The mask drops the file type bits. The modules were packed as 0644, so 0755 on them comes from
  // the installation and not from the archive.
  for (const auto& [name, bytes] : files) EXPECT_EQ(tessaly::fakes::mode_of(home_ / "prog" / name) & 0777, 0755u);
  EXPECT_TRUE(leftovers().empty());

  auto receipt_json = json::parse(read_file(receipt()));
  EXPECT_EQ(receipt_json["fromVersion"], tessaly::core::build::kVersion);
  EXPECT_EQ(receipt_json["toVersion"], "99.0.0");
  EXPECT_EQ(receipt_json["status"], "pending_install");
  EXPECT_TRUE(receipt_json["completedAt"].is_null());
}

// Each package is correctly signed with the expected version, so the download succeeds and it is
// the installation that has to refuse the contents.
TEST_F(UpdatesEndToEnd, ABadPackageLeavesTheProgramAsItWas) {
  // Exits with 2, as a real tessaly does in its trial run, so running it would not give it away.
  // Only the look at the file format can refuse it.
  write_file(home_ / "script", "#!/bin/sh\nexit 2\n");
  write_file(home_ / "link-target", "tessaly");
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, unsigned>> entries;
    // Part of the expected technical detail. Left empty where the wording depends on who notices
    // the problem first.
    std::string text;
  };
  const std::string fake = TESSALY_E2E_FAKE_NEW;
  const std::string module = TESSALY_E2E_FAKE_MODULE;
  const std::string script = (home_ / "script").string();
  // The program's three files with `extra` after them.
  auto with = [](std::vector<std::tuple<std::string, std::string, unsigned>> extra) {
    auto entries = program_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  const Case cases[] = {
      {"parent name", with({{"../evil", fake, 0100755}}), "not a plain file name"},
      {"folder entry", with({{"sub/", "", 040755}}), "not a plain file name"},
      {"path entry", with({{"sub/x", fake, 0100755}}), "not a plain file name"},
      {"an extra file", with({{"notes.txt", "mine", 0100644}}), "holds notes.txt, which is not part of Tessaly"},
      {"an extra program", with({{"tessaly-helper", fake, 0100755}}), "holds tessaly-helper, which is not part of"},
      {"link",
       {{"tessaly", fake, 0100755}, {"tessaly-app.so", "tessaly", 0120777}, {"tessaly-window.so", module, 0100644}},
       "not a regular file"},
      {"twice", with({{"tessaly", fake, 0100755}}), ""},  // libzip or our own check
      {"no tessaly", {{"tessaly-app.so", module, 0100644}, {"tessaly-window.so", module, 0100644}}, "lacks tessaly"},
      {"no modules", {{"tessaly", fake, 0100755}}, "lacks tessaly-app.so, tessaly-window.so"},
      {"no window module",
       {{"tessaly", fake, 0100755}, {"tessaly-app.so", module, 0100644}},
       "lacks tessaly-window.so"},
      {"not ELF",
       {{"tessaly", script, 0100755}, {"tessaly-app.so", module, 0100644}, {"tessaly-window.so", module, 0100644}},
       "entry tessaly is not an x86-64 ELF program"},
      {"module not ELF",
       {{"tessaly", fake, 0100755}, {"tessaly-app.so", script, 0100644}, {"tessaly-window.so", module, 0100644}},
       "entry tessaly-app.so is not an x86-64 ELF program"},
  };
  const auto before = folder(home_ / "prog");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, which gives each package a
    // file name of its own, such as bad-0.zip for the first.
    const fs::path package = make_zip(std::string("bad-") + std::to_string(&c - cases) + ".zip", c.entries);
    serve_package(package);
    offer("99.0.0", url("/pkg.zip"), sign(package));
    Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"});
    const json* answer = s.answer("install_assistant_update");
    ASSERT_TRUE(answer) << read_file(home_ / "session.err");
    EXPECT_EQ((*answer)["error"]["code"], "UPDATE_INSTALL_FAILED");
    if (!c.text.empty()) {
      EXPECT_NE((*answer)["error"]["technical"]["detail"].get<std::string>().find(c.text), std::string::npos)
          << (*answer)["error"].dump();
    }
    // The same snapshot serves all rounds, so a refusal that changed anything would also be
    // noticed by the rounds after it.
    EXPECT_EQ(folder(home_ / "prog"), before);
    EXPECT_TRUE(leftovers().empty());
    // The new version is unpacked in a folder beside "prog", so an entry "../evil" that was
    // followed would end up here.
    EXPECT_FALSE(fs::exists(home_ / "evil"));
    // A copy, because events() returns a temporary that is gone after this statement.
    const json last = s.events().back();
    EXPECT_EQ(last["phase"], "failed");
    // The verified package is kept after a refused installation, so installing may be tried again
    // without another download.
    EXPECT_TRUE(last["canInstall"].get<bool>());
    EXPECT_EQ(last["lastUpdate"]["status"], "install_failed");
    EXPECT_EQ(last["blockerMessage"], "当前可运行版本未确认被替换，请重新打开助手并检查更新状态。");
    auto receipt_json = json::parse(read_file(receipt()));
    EXPECT_EQ(receipt_json["status"], "install_failed");
    EXPECT_TRUE(receipt_json["completedAt"].is_string());
  }

  // A folder that holds more than the program is never swapped away.
  write_file(home_ / "prog" / "notes.txt", "mine");
  const fs::path package = good_package();
  serve_package(package);
  offer("99.0.0", url("/pkg.zip"), sign(package));
  // Taken with the extra file already in place, so the comparison proves that the user's file
  // survived as well as the program.
  const auto with_notes = folder(home_ / "prog");
  Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"});
  EXPECT_EQ((*s.answer("install_assistant_update"))["error"]["code"], "UPDATE_INSTALL_FAILED");
  EXPECT_EQ(folder(home_ / "prog"), with_notes);
}

// At its first start a new version turns the pending receipt into a healthy one. The cases cover
// the receipts it may find and whether it rewrites, ignores, moves or reports them.
TEST_F(UpdatesEndToEnd, HealthConfirmationByReceipt) {
  const std::string current = tessaly::core::build::kVersion;
  auto receipt_text = [](const std::string& status, const std::string& to, int schema = 1) {
    return "{\n  \"schemaVersion\": " + std::to_string(schema) +
           ",\n  \"fromVersion\": \"0.9.1\",\n  \"toVersion\": \"" + to + "\",\n  \"status\": \"" + status +
           "\",\n  \"startedAt\": \"2026-12-01T00:00:00Z\",\n  \"completedAt\": null\n}\n";
  };
  struct Case {
    const char* name;
    // No value means that no receipt is written at all, which is the state of a program that was
    // never updated.
    std::optional<std::string> file;
    bool ok;
    bool rewritten;
    std::string message;
    bool set_aside = false;  // moved beside the receipt's place, bytes kept
  };
  // Schema 2 appears twice with different results. A healthy receipt for 99.0.0 is moved aside
  // without a failure, while one that is pending for this very version concerns the running
  // program, so its unknown schema is reported.
  const Case cases[] = {
      {"no receipt", std::nullopt, true, false, ""},
      // A newer version's receipt after a downgrade, and a damaged one: nothing this version can act
      // on, so no failure is shown at every start.
      {"schema 2 of a newer version", receipt_text("healthy", "99.0.0", 2), true, false, "", true},
      {"not a receipt", std::string("{\"schemaVersion\": 1, \"status\": "), true, false, "", true},
      {"pending for this version", receipt_text("pending_install", current), true, true, ""},
      {"pending for another version", receipt_text("pending_install", "9.9.9"), true, false, ""},
      {"install failed", receipt_text("install_failed", current), true, false, ""},
      {"schema 2", receipt_text("pending_install", current, 2), false, false, "更新收据版本不受支持。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    if (c.file) write_file(receipt(), *c.file);
    // Asks twice in one session to show that the confirmation can be repeated without a second
    // effect.
    Session s = session({"confirm_assistant_update_health", "confirm_assistant_update_health"});
    const json* first = nullptr;
    std::vector<const json*> answers;
    // Collected by hand, because answer() would find the first of the two again.
    for (const json& l : s.lines)
      if (l.contains("command")) answers.push_back(&l);
    ASSERT_EQ(answers.size(), 2u);
    first = answers[0];
    EXPECT_EQ((*first)["ok"].get<bool>(), c.ok) << first->dump();
    if (!c.ok) {
      EXPECT_EQ((*first)["error"]["code"], "UPDATE_RECEIPT_FAILED");
      EXPECT_EQ((*first)["error"]["technical"]["detail"], c.message);
      // One failed status for each of the two requests: the failure is not remembered as dealt
      // with, and the receipt is still there.
      ASSERT_EQ(s.events().size(), 2u);
      EXPECT_EQ(s.events()[0]["phase"], "failed");
      EXPECT_EQ(s.events()[0]["blockerMessage"], c.message);
      continue;
    }
    if (!c.file) {
      EXPECT_FALSE(fs::exists(receipt()));
      EXPECT_TRUE(s.events().empty());
      continue;
    }
    if (c.set_aside) {
      EXPECT_FALSE(fs::exists(receipt()));
      EXPECT_TRUE(s.events().empty());
      const std::vector<std::string> names = folder_names(receipt().parent_path());
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names[0].starts_with("update-state.json.unreadable-")) << names[0];
      // Moved, not rewritten: the version that wrote the receipt, or a person looking for the
      // cause, still finds its exact bytes.
      EXPECT_EQ(read_file(receipt().parent_path() / names[0]), *c.file);
      EXPECT_TRUE((*first)["value"]["lastUpdate"].is_null()) << first->dump();
      continue;
    }
    auto after = json::parse(read_file(receipt()));
    if (c.rewritten) {
      EXPECT_EQ(after["status"], "healthy");
      EXPECT_TRUE(after["completedAt"].is_string());
      EXPECT_EQ((*first)["value"]["lastUpdate"]["status"], "healthy");
      EXPECT_EQ(s.events().size(), 1u);  // the second confirmation changes nothing
    } else {
      // Compared as text and not as JSON, so that even a rewrite with the same meaning would be
      // noticed.
      EXPECT_EQ(read_file(receipt()), *c.file);
      EXPECT_TRUE(s.events().empty());
    }
  }
}

// A receipt that is no regular file never stops a session: the status answers without it and the
// health confirmation reports the read failure.
TEST_F(UpdatesEndToEnd, ADamagedReceiptNeverStopsASession) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each of these would trip a plain read: /dev/zero has no end, opening a pipe without a writer
  // blocks, and the last is valid JSON of just over 1 MiB, so nothing but its size speaks against
  // it.
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a huge file", [](const fs::path& p) { write_file(p, "{" + std::string(1024 * 1024, ' ') + "}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    fs::create_directories(receipt().parent_path());
    c.make(receipt());
    // symlink_status does not follow a link, so the first case is seen as a link and not as the
    // device behind it.
    const fs::file_type kind = fs::symlink_status(receipt()).type();
    // The status is asked for before and after the confirmation, to show that the session still
    // goes on after the failed read. The clean exit below covers both.
    Session s =
        session({"get_assistant_update_status", "confirm_assistant_update_health", "get_assistant_update_status"});
    EXPECT_EQ(s.exit_code, 0) << read_file(home_ / "session.err");
    const json* status = s.answer("get_assistant_update_status");
    ASSERT_TRUE(status) << read_file(home_ / "session.err");
    EXPECT_EQ((*status)["value"]["phase"], "idle");
    EXPECT_TRUE((*status)["value"]["lastUpdate"].is_null());
    const json* health = s.answer("confirm_assistant_update_health");
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["error"]["code"], "UPDATE_RECEIPT_FAILED");
    EXPECT_EQ((*health)["error"]["technical"]["detail"].get<std::string>().rfind("读取更新收据失败: ", 0), 0u)
        << (*health)["error"].dump();
    EXPECT_EQ(fs::symlink_status(receipt()).type(), kind);  // nothing was written over it
  }
}

// A file that appears in the program folder while the update installs (here written by the new
// program when the installation tries it out) is never deleted: it stays in the previous version's
// folder, which keeps it, also through the clean-up of later checks.
TEST_F(UpdatesEndToEnd, AFileWrittenDuringTheInstallIsKept) {
  const fs::path package = good_package();
  serve_package(package);
  offer("99.0.0", url("/pkg.zip"), sign(package));
  auto env = environment();
  // The driver hands its environment on to the new program, whose trial run then writes into the
  // program folder while the old version is still in it. The swap that follows carries the file
  // away with the old folder.
  env["TESSALY_FAKE_NEW_PROBE_WRITES"] = (home_ / "prog" / "notes.txt").string();
  Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"}, env);
  ASSERT_EQ(s.events().back()["phase"], "restart_required") << read_file(home_ / "session.err");
  auto files = folder(home_ / "prog");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["tessaly"], read_file(TESSALY_E2E_FAKE_NEW));

  // Reads the disk anew at each call, so the same expectation can be tested right after the
  // installation and again after the later check.
  auto kept = [&] {
    std::vector<std::map<std::string, std::string>> found;
    for (const std::string& name : leftovers()) found.push_back(folder(home_ / name));
    return found;
  };
  // One leftover folder with nothing but the foreign file in it: the old version's own three files
  // are removed, and the folder stays because it is not empty.
  const std::vector<std::map<std::string, std::string>> expected = {{{"notes.txt", "written during the install"}}};
  EXPECT_EQ(kept(), expected);

  // The restarted program is the fake; a later check by the installed driver cleans up around it.
  offer(tessaly::core::build::kVersion, url("/pkg.zip"), "sig");
  Session later = session({"check_for_assistant_update"});
  EXPECT_TRUE((*later.answer("check_for_assistant_update"))["ok"].get<bool>());
  EXPECT_EQ(kept(), expected);
}

// An installation killed while it works leaves a staging folder with a whole version in it, and a
// write of the receipt killed before its rename leaves a temporary file: the next check, or the
// next installation, removes them and leaves the program folder and the receipt alone.
TEST_F(UpdatesEndToEnd, TheLeftoversOfAKilledInstallAreRemoved) {
  const fs::path package = good_package();
  serve_package(package);
  offer("99.0.0", url("/pkg.zip"), sign(package));
  const auto before = folder(home_ / "prog");
  auto env = environment();
  // The new program's trial run kills its parent, which is the driver in the middle of the
  // installation. That is a point where the new version is fully unpacked but not yet swapped in.
  env["TESSALY_FAKE_NEW_PROBE_KILLS"] = "1";
  Session killed =
      session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"}, env);
  EXPECT_FALSE(killed.answer("install_assistant_update"));
  ASSERT_EQ(leftovers().size(), 1u);
  EXPECT_EQ(folder(home_ / leftovers()[0]).size(), 3u);
  EXPECT_EQ(folder(home_ / "prog"), before);
  const std::string receipt_text = read_file(receipt());
  EXPECT_NE(receipt_text.find("pending_install"), std::string::npos);
  // The name has the form of the temporary files that the receipt is written through, a prefix and
  // a UUID. The clean-up recognises them by it, so this must match that form.
  const fs::path temp = receipt().parent_path() / ".update-state-6f1d2c3b-4a5e-4f60-8172-93a4b5c6d7e8.tmp";
  // The first 20 characters are an unfinished JSON text, as a write that was interrupted would
  // leave it.
  write_file(temp, receipt_text.substr(0, 20));

  offer(tessaly::core::build::kVersion, url("/pkg.zip"), "sig");
  Session checked = session({"check_for_assistant_update"});
  EXPECT_TRUE((*checked.answer("check_for_assistant_update"))["ok"].get<bool>());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(folder(home_ / "prog"), before);
  // The receipt still says pending_install: the clean-up takes away files but does not judge how
  // the interrupted installation ended.
  EXPECT_EQ(read_file(receipt()), receipt_text);

  // Leftovers that appear after the check (while the package downloads: a previous version swapped
  // out, a temporary receipt) are found by the installation.
  const fs::path old_version = home_ / ".prog.update-0123456789abcdef0123456789abcdef";
  {
    std::lock_guard lock(feed_.mutex);
    // Creates the leftovers from the server's thread while the driver waits for its package. The
    // check of this session has cleaned up by then, so only the installation can remove them.
    feed_.on_package = [&] {
      fs::create_directories(old_version);
      for (const auto& [name, bytes] : before) write_file(old_version / name, bytes);
      write_file(temp, "{");
    };
  }
  offer("99.0.0", url("/pkg.zip"), sign(package));
  Session installed = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"});
  EXPECT_EQ(installed.events().back()["phase"], "restart_required") << read_file(home_ / "session.err");
  EXPECT_FALSE(fs::exists(old_version));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(leftovers().empty());
  std::lock_guard lock(feed_.mutex);
  // The callback refers to local variables of this test, so it is dropped before they go out of
  // scope.
  feed_.on_package = nullptr;
}

// Packages signed for the announced version that hold this build's tessaly and window module and
// a tessaly-app.so that cannot load: each is refused before the swap, and the installed program
// starts as before. The same package with a module that loads installs.
TEST_F(UpdatesEndToEnd, ANewVersionThatCannotLoadItsModulesIsRefused) {
#ifndef TESSALY_E2E_WINDOW_MODULE
  GTEST_SKIP() << "this build has no window module";
#else
  const fs::path build = work_ / "build";
  // The suite's set-up ignores whether strip succeeded, so its results are tested here before
  // anything is built on them.
  ASSERT_TRUE(fs::exists(build / "tessaly") && fs::exists(build / "tessaly-window.so"));
  for (const char* name : {"tessaly", "tessaly-window.so"})
    fs::copy_file(build / name, home_ / "prog" / name, fs::copy_options::overwrite_existing);
  fs::copy_file(TESSALY_E2E_APP_INSTALLED, home_ / "prog" / "tessaly-app.so", fs::copy_options::overwrite_existing);
  // Shows that the installed set starts at all. Without this a failing start after a refusal could
  // not be blamed on the update.
  ASSERT_EQ(start_program("--first"), 0) << read_file(home_ / "start.err");
  // The word before the process id is the version text built into the app module, "installed" for
  // this one and "new" for the one in the good package.
  ASSERT_EQ(last_start().rfind("installed ", 0), 0u) << last_start();
  const auto before = folder(home_ / "prog");

  const std::string intact = read_file(TESSALY_E2E_APP_NEW);
  // The first half still has the start of an ELF file, so it gets past the look at the file format
  // and fails only when it is loaded.
  write_file(home_ / "cut-short.so", intact.substr(0, intact.size() / 2));
  auto package_with = [&](const std::string& name, const std::string& app) {
    return make_zip(name, {{"tessaly", (build / "tessaly").string(), 0100755},
                           {"tessaly-app.so", app, 0100755},
                           {"tessaly-window.so", (build / "tessaly-window.so").string(), 0100755}});
  };
  struct Case {
    const char* name;
    std::string app;
    std::string text;  // in the technical detail
  };
  const Case cases[] = {
      {"needs a missing library", TESSALY_E2E_APP_NEEDS_MISSING, "libtessaly-missing.so.1"},
      {"cut short", (home_ / "cut-short.so").string(), "the new version cannot load its modules"},
      {"without its entry", TESSALY_E2E_FAKE_MODULE, "has no entry tessaly_app_main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = package_with("cannot-load-" + std::to_string(&c - cases) + ".zip", c.app);
    serve_package(package);
    offer("99.0.0", url("/pkg.zip"), sign(package));
    // The module check of a module cut short dies of SIGBUS in the loader: that is the refusal.
    auto env = environment();
    tessaly::fakes::keep_sanitizer_options_letting_sigbus_through(env);
    Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"}, env);
    const json* answer = s.answer("install_assistant_update");
    ASSERT_TRUE(answer) << read_file(home_ / "session.err");
    EXPECT_EQ((*answer)["error"]["code"], "UPDATE_INSTALL_FAILED");
    const std::string detail = (*answer)["error"]["technical"]["detail"];
    EXPECT_NE(detail.find("the new version cannot load its modules"), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.text), std::string::npos) << detail;
    EXPECT_EQ(folder(home_ / "prog"), before);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(json::parse(read_file(receipt()))["status"], "install_failed");
    // The refusal has to leave a program that works, not just the same bytes, so the installed
    // version is started once more in each round.
    EXPECT_EQ(start_program("--after-a-refusal"), 0) << read_file(home_ / "start.err");
    EXPECT_EQ(last_start().rfind("installed ", 0), 0u) << last_start();
    EXPECT_NE(last_start().find(" --after-a-refusal"), std::string::npos) << last_start();
  }

  const fs::path package = package_with("loads.zip", TESSALY_E2E_APP_NEW);
  serve_package(package);
  offer("99.0.0", url("/pkg.zip"), sign(package));
  Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"});
  EXPECT_FALSE(s.answer("install_assistant_update")) << read_file(home_ / "session.err");
  // The session went on as the new program: this build's tessaly started the new module.
  EXPECT_EQ(last_start(), "new " + std::to_string(s.pid) + " --session") << read_file(home_ / "session.err");
  // The module in place is the complete new one, byte for byte, so the refused packages before it
  // have left nothing behind in the folder.
  EXPECT_EQ(folder(home_ / "prog")["tessaly-app.so"], intact);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(json::parse(read_file(receipt()))["status"], "pending_install");
#endif
}

// A folder at the receipt's path, with something in it, neither stops the installation nor is lost.
TEST_F(UpdatesEndToEnd, AFolderAtTheReceiptsPathIsMovedAside) {
  // Makes a folder at the very path where the receipt belongs, with a file in it, so that it
  // cannot be replaced by a simple rename of the new receipt over it.
  fs::create_directories(receipt() / "inside");
  write_file(receipt() / "inside" / "notes.txt", "mine");
  const fs::path package = good_package();
  serve_package(package);
  offer("99.0.0", url("/pkg.zip"), sign(package));
  Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"});
  EXPECT_FALSE(s.answer("install_assistant_update")) << s.answer("install_assistant_update")->dump();
  EXPECT_EQ(s.events().back()["phase"], "restart_required");
  EXPECT_EQ(folder(home_ / "prog")["tessaly"], read_file(TESSALY_E2E_FAKE_NEW));
  ASSERT_EQ(fs::symlink_status(receipt()).type(), fs::file_type::regular);
  EXPECT_EQ(json::parse(read_file(receipt()))["status"], "pending_install");
  // Whatever lies beside the new receipt. It must be one entry, the moved folder, which also shows
  // that no temporary file of the receipt remained.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(receipt().parent_path()))
    if (entry.path() != receipt()) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().rfind("update-state.json.", 0), 0u) << aside[0];
  EXPECT_EQ(read_file(aside[0] / "inside" / "notes.txt"), "mine");
}

// A package of 1.1 MB whose tessaly-app.so unpacks to 1.1 GiB, once declared as such and once
// declared as 1 MiB: each is refused having written far less than the limit. The driver runs
// with a file size limit of 64 MiB, which a larger write would end it by.
TEST_F(UpdatesEndToEnd, ADeflateBombIsRefusedBeforeItFillsTheDisk) {
  // Writes two packages. The honest one holds 1100 blocks of 1 MiB of zeros, 1153433600 bytes, in
  // tessaly-app.so. The lying one is the same archive with that entry's size overwritten by
  // 1048576 in both places that state it, because a mismatch between the two could be refused for
  // its own sake. The compressed data stays as it was.
  write_file(home_ / "bomb.py",
             "import struct, sys, zipfile\n"
             "small, out, lied = sys.argv[1], sys.argv[2], sys.argv[3]\n"
             "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    for name in ('tessaly', 'tessaly-window.so'):\n"
             "        info = zipfile.ZipInfo(name)\n"
             "        info.external_attr = 0o100755 << 16\n"
             "        info.compress_type = zipfile.ZIP_DEFLATED\n"
             "        z.writestr(info, open(small, 'rb').read())\n"
             "    info = zipfile.ZipInfo('tessaly-app.so')\n"
             "    info.external_attr = 0o100755 << 16\n"
             "    info.compress_type = zipfile.ZIP_DEFLATED\n"
             "    chunk = bytes(1024 * 1024)\n"
             "    with z.open(info, 'w') as f:\n"
             "        for _ in range(1100):\n"
             "            f.write(chunk)\n"
             "    local = z.getinfo('tessaly-app.so').header_offset\n"
             "data = bytearray(open(out, 'rb').read())\n"
             "# the declared size, in the local header and in the central directory\n"
             "struct.pack_into('<I', data, local + 22, 1024 * 1024)\n"
             "pos = data.find(b'PK\\x01\\x02')\n"
             "while pos >= 0:\n"
             "    length = struct.unpack_from('<H', data, pos + 28)[0]\n"
             "    if data[pos + 46:pos + 46 + length] == b'tessaly-app.so':\n"
             "        struct.pack_into('<I', data, pos + 24, 1024 * 1024)\n"
             "    pos = data.find(b'PK\\x01\\x02', pos + 4)\n"
             "open(lied, 'wb').write(data)\n");
  const fs::path honest = home_ / "bomb.zip", lying = home_ / "lying-bomb.zip";
  ASSERT_EQ(shell("python3 " + (home_ / "bomb.py").string() + " " + TESSALY_E2E_FAKE_NEW + " " + honest.string() + " " +
                  lying.string()),
            0);
  // Makes sure that the package passes the download limit with ease, so the refusal tested below
  // comes from unpacking it.
  ASSERT_LT(fs::file_size(honest), 2u * 1024 * 1024);
  struct Case {
    const char* name;
    fs::path package;
    std::string text;
  };
  // Each case meets a different limit: the honest package the total of 1 GiB for all entries, the
  // lying one the size that its own entry declares.
  const Case cases[] = {
      {"declared", honest, "the update package unpacks to more than 1073741824 bytes"},
      {"declared as 1 MiB", lying,
       "the update package entry tessaly-app.so unpacks to more than the 1048576 bytes it declares"},
  };
  const auto before = folder(home_ / "prog");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_package(c.package);
    offer("99.0.0", url("/pkg.zip"), sign(c.package));
    Session s = session({"check_for_assistant_update", "download_assistant_update", "install_assistant_update"},
                        environment(), 64 * 1024 * 1024);
    // A write beyond the file size limit would have ended the driver by a signal and given -1, so
    // 0 shows that the refusal came first.
    EXPECT_EQ(s.exit_code, 0) << read_file(home_ / "session.err");
    const json* answer = s.answer("install_assistant_update");
    ASSERT_TRUE(answer) << read_file(home_ / "session.err");
    EXPECT_EQ((*answer)["error"]["code"], "UPDATE_INSTALL_FAILED");
    EXPECT_EQ((*answer)["error"]["technical"]["detail"], c.text);
    EXPECT_EQ(folder(home_ / "prog"), before);
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
