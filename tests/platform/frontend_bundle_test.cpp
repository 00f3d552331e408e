/*
 * Checks that a page's JavaScript modules, joined into a main text and a text for later views,
 * behave as the separate modules do. The comparing tests write a small page into a temporary
 * directory, pass it to bundle_modules, write the two joined texts to a subdirectory and run both
 * pages with Node; what the separate modules print is the standard for the joined ones. Input that
 * cannot be joined has to end in a BundleError, matched by part of its message. The last tests go
 * one step further and hand the bundle to served_index, which builds the first view, its icons and
 * the style into index.html. An empty string from run_node means there is no Node, and the test
 * then skips.
 */
#include "frontend_bundle.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::platform::window_shell {
namespace {

namespace fs = std::filesystem;

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) {
    // A file without a directory, such as package.json, has root as its parent, so root is created
    // here too; write_joined relies on this for a new directory such as "joined". Directories that
    // exist already are left as they are.
    fs::create_directories((root / path).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before bundle_modules or Node reads it. Binary mode keeps line ends as written.
    std::ofstream(root / path, std::ios::binary) << text;
  }
}

// The two files of `bundle` as the window serves them.
void write_joined(const fs::path& root, const std::string& package, const Bundle& bundle) {
  // Node reads a .js file as a module because of the "type" in the package.json beside it, so the
  // joined directory needs its own copy. The later views must lie next to main.js under the name
  // kLaterViewsFile for the joined page to find them.
  write_tree(root, {{"package.json", package}, {"main.js", bundle.module}, {kLaterViewsFile, bundle.later}});
}

// Standard output of `node file`, or "" without Node.
std::string run_node(const fs::path& file) {
#ifdef TESSALY_NODE
  // Standard error is folded into the same text, so a SyntaxError or a stack trace takes part in
  // the comparisons and appears in the failure messages. The quotes keep a path with spaces in one
  // piece.
  std::string command = std::string("'") + TESSALY_NODE + "' '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Not an empty string, because callers would take that for a missing Node and skip the test
  // instead of failing it.
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  // fread returns 0 at the end of the output, which ends the loop; a shorter last read appends
  // just the n bytes it delivered.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = ::pclose(pipe);
  // The added line makes the result non-empty even for a script that prints nothing, which gives
  // "exit 0" and a line end. It also lets a comparison of two outputs compare the exit codes.
  return out + "exit " + std::to_string(WEXITSTATUS(status)) + "\n";
#else
  (void)file;
  // Callers test for this empty string and skip.
  return "";
#endif
}

// A page in the front end's module style: shared helpers, two views with the same top-level names,
// an aliased import, a view named but missing, and the views' import in main.js.
const std::map<std::string, std::string> kPage = {
    {"package.json", R"({"type":"module"})"},
    {"shell/count.js",
     "let calls = 0;\n"
     "export function next() { calls += 1; return calls; }\n"
     "export const LABELS = Object.freeze({ a: 'A', b: 'B' });\n"},
    {"shell/text.js",
     "import { next } from './count.js';\n"
     "export const label = (name) => `${name}#${next()}`;\n"
     "export class Box { constructor(v) { this.v = v; } }\n"},
    {"views/a.js",
     "import { label } from '../shell/text.js';\n"
     "import { LABELS as names } from '../shell/count.js';\n"
     "const own = 'a-own';\n"
     "export function init(shell) { return { text: label(names.a) + ' ' + own + ' ' + shell }; }\n"},
    {"views/b.js",
     "import { label, Box } from '../shell/text.js';\n"
     "const own = 'b-own';\n"
     "export async function later() { return 'b-later'; }\n"
     "export function init(shell) { return { text: label('B') + ' ' + own + ' ' + new Box(shell).v }; }\n"},
    {"main.js",
     "import { next } from './shell/count.js';\n"
     "const VIEW_MODULES = ['b', 'gone', 'a'];\n"
     "async function loadViews() {\n"
     "  const loaded = await Promise.allSettled(VIEW_MODULES.map((name) => import(`./views/${name}.js`)));\n"
     "  loaded.forEach((result, index) => {\n"
     "    if (result.status === 'rejected') return console.log('skipped', VIEW_MODULES[index]);\n"
     "    console.log(VIEW_MODULES[index], result.value.init('shell').text, typeof result.value.later);\n"
     "  });\n"
     "  console.log('calls after', next());\n"
     "}\n"
     "loadViews();\n"},
};

// The counter in shell/count.js shows whether the modules share one instance. View b is first in
// the list and its label takes 1, view a takes 2, and the call in main.js takes 3, hence "calls
// after 3". A second copy of the counter in the joined text would print a lower number. Both views
// also declare `own`, so the join has to keep their top-level names apart.
TEST(FrontendBundle, RunsAsTheModulesItJoins) {
  fakes::TempDir dir("bundle");
  write_tree(dir.path(), kPage);
  Bundle bundle = bundle_modules(dir.path());
  // The view "gone" is in VIEW_MODULES but has no file; it is left out of the set and is no error.
  // This check and the join itself come before the skip, so they also run without Node.
  EXPECT_EQ(bundle.joined,
            (std::set<std::string>{"main.js", "shell/count.js", "shell/text.js", "views/a.js", "views/b.js"}));
  write_joined(dir / "joined", kPage.at("package.json"), bundle);
  std::string modules = run_node(dir / "main.js");
  if (modules.empty()) GTEST_SKIP() << "Node is not installed";
  // Guards the comparison below: two pages that failed with the same text would compare equal, so
  // the separate modules must first be seen to reach their last line.
  EXPECT_NE(modules.find("calls after 3"), std::string::npos) << modules;
  EXPECT_EQ(run_node(dir / "joined" / "main.js"), modules);
}

// Views after the first share the modules main.js holds (one instance, as modules share it), and
// the modules only they import are joined once into the later file.
TEST(FrontendBundle, LaterViewsShareTheModulesOfMainAndHoldTheirOwn) {
  // shell/shared.js is imported by main.js as well as by views, shell/own.js just by the second
  // and third view. Each keeps a counter, so the printed numbers reveal both a module that was
  // copied and one that was started again.
  const std::map<std::string, std::string> files = {
      {"package.json", R"({"type":"module"})"},
      {"shell/shared.js", "let n = 0;\nexport function bump(who) { n += 1; return `${who}:${n}`; }\n"},
      {"shell/own.js", "let m = 0;\nexport function own(who) { m += 1; return `${who}/${m}`; }\n"},
      {"views/first.js",
       "import { bump } from '../shell/shared.js';\nexport function init() { return bump('first'); }\n"},
      {"views/second.js",
       "import { bump } from '../shell/shared.js';\nimport { own } from '../shell/own.js';\n"
       "export function init() { return bump('second') + ' ' + own('second'); }\n"},
      {"views/third.js", "import { own } from '../shell/own.js';\nexport function init() { return own('third'); }\n"},
      {"main.js",
       "import { bump } from './shell/shared.js';\n"
       "const VIEW_MODULES = ['first', 'second', 'missing', 'third'];\n"
       "const load = (names) => Promise.allSettled(names.map((name) => import(`./views/${name}.js`)));\n"
       "async function start() {\n"
       "  const [first, ...rest] = VIEW_MODULES;\n"
       "  for (const r of await load([first])) console.log(r.value.init());\n"
       "  console.log(bump('main'));\n"
       "  for (const r of await load(rest)) console.log(r.status === 'fulfilled' ? r.value.init() : 'skipped');\n"
       "  for (const r of await load(['third'])) console.log(r.value.init());\n"
       "}\n"
       "start();\n"},
  };
  fakes::TempDir dir("bundle");
  write_tree(dir.path(), files);
  Bundle bundle = bundle_modules(dir.path());
  // The joined text marks where each module begins with a comment holding its path, so searching
  // for that comment tells which of the two texts a module went into.
  EXPECT_EQ(bundle.module.find("// shell/own.js"), std::string::npos);
  EXPECT_NE(bundle.later.find("// shell/own.js"), std::string::npos);
  EXPECT_EQ(bundle.later.find("// shell/shared.js"), std::string::npos);
  write_joined(dir / "joined", files.at("package.json"), bundle);
  std::string modules = run_node(dir / "main.js");
  if (modules.empty()) GTEST_SKIP() << "Node is not installed";
  // The shared counter n goes 1 for first, 2 for main, 3 for second; a copy of shell/shared.js in
  // the later file would restart it and print second:1. The counter m in shell/own.js goes 1 for
  // second and 2 for third. Loading third again gives the same module instance, so m goes on to 3
  // and does not return to 1.
  EXPECT_EQ(modules, "first:1\nmain:2\nsecond:3 second/1\nskipped\nthird/2\nthird/3\nexit 0\n");
  EXPECT_EQ(run_node(dir / "joined" / "main.js"), modules);
}

// A page whose main.js loads the views of `list` as the front end's main.js does and prints what
// each view's init answers.
std::map<std::string, std::string> page_of(const std::string& list, std::map<std::string, std::string> files) {
  // emplace keeps an entry that is already there, so a case may bring its own package.json or
  // main.js. The map is taken by value and the caller's files stay unchanged.
  files.emplace("package.json", R"({"type":"module"})");
  // `list` is JavaScript source pasted in as it stands, not a list of names, so a case can vary
  // the quotes, line breaks and trailing comma that the bundler has to read.
  files.emplace("main.js",
                "const VIEW_MODULES = " + list +
                    ";\n"
                    "Promise.allSettled(VIEW_MODULES.map((name) => import(`./views/${name}.js`))).then((loaded) => {\n"
                    "  loaded.forEach((result, index) => console.log(VIEW_MODULES[index],\n"
                    "    result.status === 'fulfilled' ? result.value.init() : 'skipped'));\n"
                    "});\n");
  return files;
}

// Each case is a form the bundler must accept, so a BundleError counts as a failure here, unlike
// in the tests of refusals further down.
TEST(FrontendBundle, RunsAsTheModulesItJoinsInEveryFormItTakes) {
  struct Case {
    const char* name;
    std::string list;
    std::map<std::string, std::string> files;
    const char* shows;  // in what the modules print, so that the case runs its views at all
  };
  // Source of a small helper module that two cases import; tag('a') gives "[a]", so the brackets
  // in the output prove that the import was joined and called.
  const std::string tag = "export const tag = (text) => `[${text}]`;\n";
  // Several cases put import or export lines where they are mere text. In the markup case the
  // template has four line breaks, so split gives 5 lines, and `shadow` stays undefined because
  // its export is part of the string: "[5 lines, undefined]". In the quotes case 4 / 2 / 1 is 2
  // and words.import is 1, and both are appended to a string, which gives "21" and then
  // "undefined" for typeof f.
  const Case cases[] = {
      {"view names that are not identifiers",
       "['my-view', '2fa']",
       {{"views/my-view.js", "export function init() { return 'my-view ready'; }\n"},
        {"views/2fa.js", "export function init() { return '2fa ready'; }\n"}},
       "2fa 2fa ready"},
      {"view names in double quotes",
       "[\"a\", 'b',\n]",
       {{"views/a.js", "export function init() { return 'a ready'; }\n"},
        {"views/b.js", "export function init() { return 'b ready'; }\n"}},
       "a a ready"},
      {"markup lines that read as statements",
       "['a']",
       {{"shell/tag.js", tag},
        {"views/a.js",
         "import { tag } from '../shell/tag.js';\n"
         "const markup = `<pre>\n"
         "import { tag } from '../shell/tag.js';\n"
         "export function shadow() {}\n"
         "${ { lines: `inner ${'}'}` }.lines }\n"
         "</pre>`;\n"
         "export function init() { return tag(markup.split('\\n').length + ' lines, ' + typeof shadow); }\n"}},
       "a [5 lines, undefined]"},
      {"comment lines that read as statements",
       "['a']",
       {{"views/a.js",
         "/*\n"
         "export function old() {}\n"
         "import { gone } from './gone.js';\n"
         "*/\n"
         "export function init() { return 'a ready'; } // export function older() {}\n"}},
       "a a ready"},
      {"quotes and backticks in strings and regular expressions",
       "['a']",
       {{"views/a.js",
         "const quotes = /[`'\"]/g;\n"
         "const text = 'it\\'s `x` \\\n"
         "export function f() {}';\n"
         "const half = 4 / 2 / 1, words = { import: 1, export: 2 };\n"
         "export function init() { return text.replace(quotes, '') + ' ' + half + words.import + typeof f; }\n"}},
       "a its x export function f() {} 21undefined"},
      {"an indented import and export",
       "['a']",
       {{"shell/tag.js", tag},
        {"views/a.js",
         "if (true) {\n  globalThis.seen = 'a';\n}\n"
         "  import { tag } from '../shell/tag.js';\n"
         "\texport function init() { return tag(globalThis.seen); }\n"}},
       "a [a]"},
      {"awaits inside functions",
       "['a']",
       {{"views/a.js",
         "export const later = async (x) => await x, other = 1;\n"
         "const helper = { async run() { if (true) { for (const x of [1]) await x; } return later('b'); } };\n"
         "class Runner { async run() { return await helper.run(); } }\n"
         "async function start() { globalThis.result = await new Runner().run(); }\n"
         "export function init() { return typeof start; }\n"}},
       "a function"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that a module left by one case cannot satisfy an import of
    // the next.
    fakes::TempDir dir("bundle");
    const auto files = page_of(c.list, c.files);
    write_tree(dir.path(), files);
    // Declared outside the try block because the joined texts are still needed after it.
    Bundle bundle;
    try {
      bundle = bundle_modules(dir.path());
    } catch (const BundleError& error) {
      // ADD_FAILURE records the failure without leaving the test; continue then goes on to the
      // next case, since there is no bundle to run.
      ADD_FAILURE() << c.name << ": " << error.what();
      continue;
    }
    write_joined(dir / "joined", files.at("package.json"), bundle);
    std::string modules = run_node(dir / "main.js");
    // GTEST_SKIP returns from the whole test, not just from this turn of the loop, so without Node
    // the first case is the last one joined.
    if (modules.empty()) GTEST_SKIP() << "Node is not installed";
    // Without this check a case whose views were skipped or failed in both pages would pass, as
    // equal outputs are all that the next line asks for.
    EXPECT_NE(modules.find(c.shows), std::string::npos) << c.name << ": " << modules;
    EXPECT_EQ(run_node(dir / "joined" / "main.js"), modules) << c.name;
  }
}

// Statements that start with a regular expression holding a backtick, around page text with a line
// that reads as an export: misread as divisions, the text between them would be taken for code.
std::string regex_statements(const std::string& first, const std::string& second) {
  // The text holds four backticks: one in the expression of `first`, two around the page text and
  // one in the expression of `second`. Were the slashes read as divisions, the first backtick
  // would pair with the opening one of the page text, and its export line would stand as code.
  // `tick` is made from character code 96, the backtick, so that it adds none to the source while
  // the expressions still match it. The init at the end returns `seen`, which tells which
  // statements ran, followed by the page text.
  return "const tick = String.fromCharCode(96);\n"
         "let seen = '';\n" +
         first +
         "\n"
         "const page = `\n"
         "export function init() {}\n"
         "`;\n" +
         second +
         "\n"
         "export function init() { return seen + page; }\n";
}

// Each `/` as a division on its own line: misread as a regular expression, it would not close.
std::string divisions(const std::string& lines) {
  // `lines` has to declare `one` and `two`, which init prints. For example, { valueOf: () => 8 } /
  // 2 is 4, the class with valueOf 6 divided by 3 is 2, and a function divided by 1 is NaN, so `||
  // 1` gives 1; `one` is 7. With `two` as 9 / 3 the view prints "7 3".
  return "const cents = 250, k = 2;\n" + lines + "export function init() { return [one, two].join(' '); }\n";
}

// A case passes in one of two ways: the joined page prints what the modules print, or
// bundle_modules refuses with the expected message. Joining to something that prints otherwise is
// the result this test rules out.
TEST(FrontendBundle, RunsAsTheModulesOrIsRefusedWhereASlashOrANewValueCouldBeMisread) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* shows;    // in what the modules print
    const char* refused;  // the BundleError, or nullptr where the bundle must run as the modules
  };
  // An importer sees the new value when a module assigns to its own export, so init calls swap()
  // first and then shows f. A function is called, other values are printed as JSON: after [...f] =
  // ['new'] the view answers ["new"].
  const std::string swapped =
      "import { f, swap } from '../shell/f.js';\n"
      "export function init() { swap(); return typeof f === 'function' ? f() : JSON.stringify(f); }\n";
  // Builds a case from the one statement that assigns to f inside shell/f.js. The statements
  // differ but the expected message is the same for each, since they all give the export f a new
  // value through a pattern or a loop head.
  auto new_value = [&](const char* name, const std::string& swap, const char* shows) {
    return Case{name,
                {{"views/a.js", swapped},
                 {"shell/f.js", "export function f() { return 'old'; }\nexport function swap() { " + swap + " }\n"}},
                shows,
                "shell/f.js: cannot take a new value given to its export f"};
  };
  // The last case uses the name f in patterns without assigning to the export, so it must join.
  // The array in init is evaluated from left to right: h is still "key", local() returns its
  // default "parameter" and sets h to "loop", arrow() gives "arrow", o.f is "member of", g() calls
  // the exported f and gives "f", and the second h is now "loop". The case with a slash after an
  // arrow function runs as separate modules, yet is refused because the bundler cannot tell which
  // reading is meant.
  const Case cases[] = {
      {"a regular expression after if (...)",
       {{"views/a.js", regex_statements("if (seen === '') /`/.test(tick) && (seen += 'if ');",
                                        "if (seen) /`/.test(tick) && (seen += 'again ');")}},
       "a if again \nexport function init() {}\n",
       nullptr},
      {"a regular expression after while (...)",
       {{"views/a.js", regex_statements("while (!seen) /`/.test(tick) && (seen += 'while ');",
                                        "while (seen.length < 7) /`/.test(tick) && (seen += 'x');")}},
       "a while x\nexport",
       nullptr},
      {"a regular expression after for (...)",
       {{"views/a.js", regex_statements("for (let i = 0; i < 2; i++) /`/.test(tick) && (seen += i);",
                                        "for (const x of /-of /.exec('-of ')) /`/.test(tick) && (seen += x);")}},
       "a 01-of \nexport",
       nullptr},
      {"a regular expression after a block's }",
       {{"views/a.js", regex_statements("{ seen += 'block '; }\n/`/.test(tick) && (seen += 'after ');",
                                        "if (seen) { seen += 'if '; }\n/`/.test(tick) && (seen += 'then ');")}},
       "a block after if then \nexport",
       nullptr},
      {"a regular expression after else and its block",
       {{"views/a.js",
         regex_statements("if (!seen) seen += 'if '; else /`/.test(tick) && (seen += 'no ');",
                          "if (!seen) {} else { seen += 'else '; }\n/`/.test(tick) && (seen += 'after ');")}},
       "a if else after \nexport",
       nullptr},
      {"a regular expression after do and its block",
       {{"views/a.js",
         regex_statements("do /`/.test(tick) && (seen += 'do '); while (!seen);",
                          "do { seen += 'block '; } while (!seen)\n/`/.test(tick) && (seen += 'after ');")}},
       "a do block after \nexport",
       nullptr},
      {"a regular expression after a function declaration's }",
       {{"views/a.js", regex_statements("function mark(text) { seen += text; }\n/`/.test(tick) && mark('function ');",
                                        "async function* marks() {}\n/`/.test(tick) && mark('generator ');")}},
       "a function generator \nexport",
       nullptr},
      {"a regular expression after a class declaration's, a try's and a switch's }",
       {{"views/a.js",
         regex_statements("class Mark { static text() { return 'class '; } }\n/`/.test(tick) && (seen += Mark.text());",
                          "try { seen += 'try '; } finally { seen += 'finally '; }\n"
                          "switch (seen) { case '': break; default: { seen += 'switch '; } }\n"
                          "/`/.test(tick) && (seen += 'after ');")}},
       "a class try finally switch after \nexport",
       nullptr},
      {"divisions after an object literal's, a class expression's and a function expression's }",
       {{"views/a.js", divisions("const one = { valueOf: () => 8 } / 2\n"
                                 "  + class { static valueOf() { return 6; } } / 3\n"
                                 "  + (function () {} / 1 || 1);\n"
                                 "const two = `${{ valueOf: () => 9 } / 3}`;\n")}},
       "a 7 3",
       nullptr},
      {"divisions after ), ++, ] and a name that is an operator only in a loop's head",
       {{"views/a.js", divisions("let a = 4, of = 8;\n"
                                 "const one = `${(cents * k) / 100} 积分`;\n"
                                 "const two = (6 + 2) / 4\n"
                                 "  + a++ / 2\n"
                                 "  + [9][0] / a\n"
                                 "  + of / 4;\n")}},
       "a 5 积分 7.8",
       nullptr},
      {"a slash after an arrow function's body",
       {{"views/a.js",
         "let seen = '';\nconst mark = () => {}\n/x/.test('x') && (seen = 'arrow');\n"
         "export function init() { return seen + typeof mark; }\n"}},
       "a arrowfunction",
       "views/a.js: cannot follow its syntax, a \"/\" on line 3 may start a regular expression or divide"},
      new_value("an array pattern", "[f] = [() => 'new'];", "a new"),
      new_value("an array pattern after a hole", "[, f] = [0, () => 'new'];", "a new"),
      new_value("an array pattern's rest", "[...f] = ['new'];", "a [\"new\"]"),
      new_value("a nested array pattern", "[[f]] = [[() => 'new']];", "a new"),
      new_value("an object pattern", "({ f } = { f: () => 'new' });", "a new"),
      new_value("an object pattern's property", "({ g: f } = { g: () => 'new' });", "a new"),
      new_value("an object pattern's rest", "({ ...f } = { a: 'new' });", "a {\"a\":\"new\"}"),
      new_value("an object pattern's default", "({ f = () => 'new' } = {});", "a new"),
      new_value("a for ... of", "for (f of [() => 'new']);", "a new"),
      new_value("a for ... in", "for (f in { new: 1 });", "a \"new\""),
      new_value("a for ... of an array pattern", "for ([f] of [[() => 'new']]);", "a new"),
      new_value("a for ... of an object pattern", "for ({ f } of [{ f: () => 'new' }]);", "a new"),
      {"patterns that declare, read or give members an export's name",
       {{"views/a.js",
         "export function f() { return 'f'; }\n"
         "const o = {};\n"
         "let g, h;\n"
         "function local({ f } = { f: 'parameter' }) { const [x] = [f]; for (const f of ['loop']) h = f; return x; }\n"
         "const arrow = ([f] = ['arrow']) => f;\n"
         "export function init() {\n"
         "  [o.f] = ['member'];\n"
         "  [g = f] = [];\n"
         "  ({ f: h } = { f: 'key' });\n"
         "  for (o.f of ['member of']);\n"
         "  return [h, local(), arrow(), o.f, g(), h].join(' ');\n"
         "}\n"}},
       "a key parameter arrow member of f loop",
       nullptr},
  };
  for (const Case& c : cases) {
    fakes::TempDir dir("bundle");
    const auto files = page_of("['a']", c.files);
    write_tree(dir.path(), files);
    // The modules run before the join here, because cases that are to be refused also have to show
    // what they print. This proves that the refused page is valid JavaScript and that its new
    // value really reaches the importer.
    std::string modules = run_node(dir / "main.js");
    if (modules.empty()) GTEST_SKIP() << "Node is not installed";
    EXPECT_NE(modules.find(c.shows), std::string::npos) << c.name << ": " << modules;
    Bundle bundle;
    try {
      bundle = bundle_modules(dir.path());
    } catch (const BundleError& error) {
      if (c.refused)
        EXPECT_NE(std::string(error.what()).find(c.refused), std::string::npos) << c.name << ": " << error.what();
      else
        ADD_FAILURE() << c.name << ": " << error.what();
      // A refusal leaves nothing to compare, whether it was expected or has just been recorded as
      // a failure.
      continue;
    }
    // Where a refusal is expected, a successful join is a failure in itself, and its output is not
    // looked at.
    if (c.refused) {
      ADD_FAILURE() << c.name << ": joined";
      continue;
    }
    write_joined(dir / "joined", files.at("package.json"), bundle);
    EXPECT_EQ(run_node(dir / "joined" / "main.js"), modules) << c.name;
  }
}

// Runs the bundler on the real front end in the source tree, so renaming or moving the modules
// named here, or changing the version in index.html, means changing these expectations too.
TEST(FrontendBundle, TheFrontEndJoinsIntoMainAndItsLaterViews) {
  const fs::path root = fs::path(TESSALY_SOURCE_DIR) / "frontend";
  Bundle bundle = bundle_modules(root);
  for (const char* module : {"main.js", "shell/bridge.js", "views/overview.js", "views/updates.js"})
    EXPECT_TRUE(bundle.joined.count(module)) << module;
  // The first frame's script holds the shell and the overview; the other views come after it.
  EXPECT_NE(bundle.module.find("\n// views/overview.js\n"), std::string::npos);
  // The line breaks around the path make the search match the whole comment line that starts a
  // module, not a mention of the path inside other text.
  EXPECT_EQ(bundle.module.find("\n// views/updates.js\n"), std::string::npos);
  EXPECT_NE(bundle.later.find("\n// views/updates.js\n"), std::string::npos);
  EXPECT_EQ(bundle.later.find("\n// views/overview.js\n"), std::string::npos);
  // The shell's bridge is held by the main text, and the later views must share that instance
  // instead of bringing a second one.
  EXPECT_EQ(bundle.later.find("\n// shell/bridge.js\n"), std::string::npos);
  std::string index = fakes::read_file(root / "index.html");
  // Preload links of joined modules have to go, since the page no longer loads those files by
  // themselves.
  std::string served = drop_joined_preloads(index, bundle.joined);
  EXPECT_EQ(served.find("modulepreload\" href=\"./shell/"), std::string::npos);
  EXPECT_EQ(served.find("modulepreload\" href=\"./views/"), std::string::npos);
  // main.js is in bundle.joined as well, but its preload stays, because the joined text is served
  // under that address. The version in the query has to survive unchanged.
  EXPECT_NE(served.find("<link rel=\"modulepreload\" href=\"./main.js?v=0.9.16\">"), std::string::npos);
  EXPECT_NE(served.find("<script type=\"module\" src=\"./main.js?v=0.9.16\"></script>"), std::string::npos);
  EXPECT_NE(served.find("<link rel=\"stylesheet\" href=\"./styles.css?v=0.9.16\">"), std::string::npos);

  fakes::TempDir dir("bundle");
  // The package.json makes Node read both texts as modules, as the page does.
  write_tree(dir.path(), {{"package.json", R"({"type":"module"})"},
                          {"check.js", bundle.module + "\n"},
                          {"later.js", bundle.later + "\n"}});
  // Parsed, not run: the page needs a document.
  std::string checked = run_node(dir / "check.js");
  if (checked.empty()) GTEST_SKIP() << "Node is not installed";
  // A module is parsed in full before its first statement runs, so an error about an undefined
  // name can appear only if the whole text was valid syntax. The ReferenceError is therefore the
  // wanted result here.
  EXPECT_NE(checked.find("ReferenceError"), std::string::npos) << "the bundle parses and starts: " << checked;
  EXPECT_EQ(checked.find("SyntaxError"), std::string::npos) << checked;
  // No output and exit code 0 means that loading the later views touches nothing of the page;
  // their code waits for init to be called.
  EXPECT_EQ(run_node(dir / "later.js"), "exit 0\n") << "the later views parse and only declare";
}

// Nothing is run here, so the test needs no Node: bundle_modules has to refuse from the source
// text alone.
TEST(FrontendBundle, RefusesWhatItCannotJoinFaithfully) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* error;
  };
  // The least that main.js must hold to be accepted: the list of views and one import by template.
  // `name` is declared nowhere, which does not matter for a text that is never run.
  const std::string main = "const VIEW_MODULES = ['a'];\nimport(`./views/${name}.js`);\n";
  // Paths are resolved from the importing module's directory: '../../x.js' in views/a.js climbs
  // from views to the root and then out of it, and './nowhere.js' is reported as views/nowhere.js.
  // A missing module that is imported is an error, whereas a missing view in VIEW_MODULES is
  // merely skipped. The `for await` inside an if block is refused because a block is no function,
  // so the await still belongs to the top level.
  const Case cases[] = {
      {"a live binding", {{"views/a.js", "export let count = 0;\n"}}, "views/a.js: cannot take the export"},
      {"a default export", {{"views/a.js", "export default 1;\n"}}, "cannot take the export"},
      {"a list export", {{"views/a.js", "const a = 1;\nexport { a };\n"}}, "cannot take the export"},
      {"a default import", {{"views/a.js", "import x from './b.js';\n"}}, "views/a.js: cannot take the import"},
      {"a namespace import", {{"views/a.js", "import * as b from './b.js';\n"}}, "cannot take the import"},
      {"a bare specifier", {{"views/a.js", "import { x } from 'lodash';\n"}}, "not a relative path"},
      {"a path outside", {{"views/a.js", "import { x } from '../../x.js';\n"}}, "outside the front end"},
      {"a missing name",
       {{"views/a.js", "import { y } from './b.js';\n"}, {"views/b.js", "export const x = 1;\n"}},
       "views/a.js: imports y, which views/b.js does not export"},
      {"a cycle",
       {{"views/a.js", "import { x } from './b.js';\nexport const y = 1;\n"},
        {"views/b.js", "import { y } from './a.js';\nexport const x = 1;\n"}},
       "imports lead back to it"},
      {"a dynamic import in a view",
       {{"views/a.js", "export const load = () => import('./b.js');\n"}},
       "cannot take a dynamic import"},
      {"a missing module", {{"views/a.js", "import { x } from './nowhere.js';\n"}}, "views/nowhere.js: cannot be read"},
      {"an await at the top level",
       {{"views/a.js", "const ready = await Promise.resolve(1);\nexport const x = ready;\n"}},
       "views/a.js: cannot take an await outside a function: const ready"},
      {"an await in a top-level block",
       {{"views/a.js", "if (globalThis) {\n  for await (const x of []) {}\n}\n"}},
       "cannot take an await outside a function: for await"},
      {"a new value for an exported function",
       {{"views/a.js", "import { f, swap } from './b.js';\nexport function init() { swap(); return f(); }\n"},
        {"views/b.js", "export function f() { return 'old'; }\nexport function swap() { f = () => 'new'; }\n"}},
       "views/b.js: cannot take a new value given to its export f"},
      {"a new value for an exported class",
       {{"views/a.js", "export class Box {}\nBox = class {};\n"}},
       "cannot take a new value given to its export Box"},
      {"an export after a statement on its line",
       {{"views/a.js", "const a = 1; export const b = a;\n"}},
       "cannot take an export that does not start a line at the top level"},
  };
  for (const Case& c : cases) {
    fakes::TempDir dir("bundle");
    // A copy, because the case is const and main.js has to be added to its files.
    auto files = c.files;
    files.emplace("main.js", main);
    write_tree(dir.path(), files);
    try {
      bundle_modules(dir.path());
      // Reached only when bundle_modules returned normally, which means that it accepted the
      // input.
      ADD_FAILURE() << c.name << ": joined";
    } catch (const BundleError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.name << ": " << error.what();
    }
  }
  // Pairs of a main.js and the message it must cause. The list must be written as plain quoted
  // names, as the bundler reads it without running it: a template literal, a variable, a path and
  // the hole between two commas are each refused. For the hole the entry is empty, so two spaces
  // follow each other in the message.
  const std::pair<const char*, const char*> bad_mains[] = {
      {"import(`./views/${name}.js`);\n", "names no VIEW_MODULES"},
      {"const VIEW_MODULES = ['a'];\n", "not exactly once"},
      {"const VIEW_MODULES = ['a', `b`];\nimport(`./views/${name}.js`);\n", "cannot take the VIEW_MODULES entry `b`"},
      {"const VIEW_MODULES = ['a', VIEW_B];\nimport(`./views/${name}.js`);\n",
       "cannot take the VIEW_MODULES entry VIEW_B"},
      {"const VIEW_MODULES = ['a', '../b'];\nimport(`./views/${name}.js`);\n",
       "cannot take the VIEW_MODULES entry '../b'"},
      {"const VIEW_MODULES = ['a',, 'b'];\nimport(`./views/${name}.js`);\n", "cannot take the VIEW_MODULES entry  "},
  };
  for (const auto& [bad_main, error] : bad_mains) {
    fakes::TempDir dir("bundle");
    // No view is written, so the message has to come from reading main.js itself.
    write_tree(dir.path(), {{"main.js", bad_main}});
    try {
      bundle_modules(dir.path());
      ADD_FAILURE() << bad_main << ": joined";
    } catch (const BundleError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << bad_main << ": " << e.what();
    }
  }
}

// A front end whose first frame the window serves in its index.html: a view with static markup,
// icons filled by shell/dom.js, a style sheet and the module script.
const std::map<std::string, std::string> kFirstFrame = {
    {"package.json", R"({"type":"module"})"},
    {"shell/icons.js", "export const ICONS = { star: '<svg>*</svg>' };\n"},
    {"shell/dom.js",
     "import { ICONS } from './icons.js';\n"
     "export function hydrateIcons(root = document) {\n"
     "  for (const element of root.querySelectorAll('[data-icon]')) element.innerHTML = ICONS[element.dataset.icon];\n"
     "}\n"},
    {"views/a.js",
     "const MARKUP = `\n  <section class=\"panel\"><span data-icon=\"star\"></span></section>\n`;\n"
     "export function init() { return MARKUP; }\n"},
    {"main.js",
     "const VIEW_MODULES = ['a', 'b'];\n"
     "const load = (name) => import(`./views/${name}.js`);\n"
     "load('a');\n"},
    {"styles.css", "body { color: red; }\n"},
    {"index.html",
     "<!doctype html>\n"
     "<html lang=\"en\" data-shell=\"starting\">\n"
     "<head>\n"
     "  <link rel=\"stylesheet\" href=\"./styles.css?v=1.2\">\n"
     "  <link rel=\"modulepreload\" href=\"./main.js?v=1.2\">\n"
     "</head>\n"
     "<body>\n"
     "  <span data-icon=\"star\"></span>\n"
     "  <section class=\"view\" id=\"aView\" data-view-panel=\"a\"></section>\n"
     "  <section class=\"view\" id=\"bView\" data-view-panel=\"b\"></section>\n"
     "  <script type=\"module\" src=\"./main.js?v=1.2\"></script>\n"
     "</body>\n"
     "</html>\n"},
};

// The page must hold index.html and styles.css, since at() throws for a missing key. `dir` lives
// until the return value is built, so the modules are still on disk while bundle_modules reads
// them.
std::string served_from(const std::map<std::string, std::string>& files) {
  fakes::TempDir dir("bundle");
  write_tree(dir.path(), files);
  return served_index(files.at("index.html"), bundle_modules(dir.path()), files.at("styles.css"));
}

TEST(FrontendBundle, TheServedIndexHoldsTheFirstFrame) {
  const std::string served = served_from(kFirstFrame);
  // The style sheet's text takes the place of its link, and the next check makes sure that no
  // reference to the file remains.
  EXPECT_NE(served.find("  <style>\nbody { color: red; }\n  </style>\n"), std::string::npos) << served;
  EXPECT_EQ(served.find("styles.css"), std::string::npos) << served;
  EXPECT_NE(served.find("<link rel=\"modulepreload\" href=\"./main.js?v=1.2\">"), std::string::npos) << served;
  // The view's MARKUP is set into its empty panel, and the added data-prerendered attribute marks
  // the panel as filled.
  EXPECT_NE(served.find("<section class=\"view\" id=\"aView\" data-view-panel=\"a\" data-prerendered>\n  <section "
                        "class=\"panel\"><span data-icon=\"star\"></span></section>\n</section>\n"),
            std::string::npos)
      << served;
  // View b has no file, so it gives no markup and its panel must stay exactly as it was.
  EXPECT_NE(served.find("<section class=\"view\" id=\"bView\" data-view-panel=\"b\"></section>"), std::string::npos);
  EXPECT_EQ(served.find("type=\"module\""), std::string::npos) << served;

  // The page's own script: it fills the icons at once and imports main.js from its address after a
  // frame.
  const auto begin = served.find("  <script>\n"), end = served.find("  </script>\n");
  // A failed ASSERT leaves the test at once; going on with npos would make the positions passed to
  // substr meaningless.
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The opening text is 11 characters long: two spaces, the 8 of the tag and the line break.
  // Skipping them leaves just the script's body.
  const std::string script = served.substr(begin + 11, end - begin - 11);
  fakes::TempDir dir("first-frame");
  write_tree(dir.path(),
             {{"run.cjs",
               "const icons = [{ dataset: { icon: 'star' } }, { dataset: { icon: 'star' } }];\n"
               "globalThis.document = { querySelectorAll: (what) => (what === '[data-icon]' ? icons : []) };\n"
               "globalThis.window = globalThis;\n"
               "let frame;\n"
               "globalThis.requestAnimationFrame = (f) => { frame = f; };\n"
               "const imported = [];\n"
               "const text = require('fs').readFileSync(__dirname + '/script.js', 'utf8');\n"
               "new Function('import_', text.replace(/import\\(/g, 'import_('))((address) => imported.push(address));\n"
               "console.log(icons.map((e) => e.innerHTML).join(' '), imported.length, typeof frame);\n"
               "frame();\n"
               "setTimeout(() => console.log(imported.join(' '), typeof window.__TESSALY_FIRST_FRAME__), 0);\n"},
              {"script.js", script}});
  const std::string out = run_node(dir.path() / "run.cjs");
  if (out.empty()) GTEST_SKIP() << "Node is not installed";
  // Before the frame both icons are filled, 0 modules are imported and a callback is waiting.
  // After it main.js has been imported once, with its query kept, and the first-frame mark on
  // window is a number.
  EXPECT_EQ(out, "<svg>*</svg> <svg>*</svg> 0 function\n./main.js?v=1.2 number\nexit 0\n");
}

// Each case replaces or removes one file of kFirstFrame, so the rest of the page stays valid and
// the message can be tied to that change.
TEST(FrontendBundle, RefusesAFirstFrameThatWouldReadOtherwiseInThePage) {
  struct Case {
    const char* name;
    const char* file;
    // The file's new content; an empty text removes the file, as the case without an icons module
    // does.
    std::string text;
    const char* error;
  };
  const std::string index = kFirstFrame.at("index.html");
  // Removes the first occurrence of `line`. If index.html no longer holds it, find returns npos
  // and erase throws, so an outdated case stops the test and does not quietly try an unchanged
  // page.
  const auto without = [&](const std::string& line) {
    std::string text = index;
    return text.erase(text.find(line), line.size());
  };
  // Inserts the line in front of its first occurrence, so the page holds it twice in a row.
  const auto twice = [&](const std::string& line) {
    std::string text = index;
    return text.insert(text.find(line), line);
  };
  const Case cases[] = {
      {"a first view without markup", "views/a.js", "export function init() {}\n", "views/a.js: names no MARKUP"},
      {"markup with a substitution", "views/a.js", "const x = 1;\nconst MARKUP = `<p>${x}</p>`;\n",
       "views/a.js: its MARKUP is not one template literal"},
      {"markup joined to more", "views/a.js", "const MARKUP = `<p>` + '</p>';\n", "is not one template literal"},
      {"markup with an escape", "views/a.js", "const MARKUP = `<p>\\u0041</p>`;\n", "its MARKUP holds an escape"},
      {"markup with a script", "views/a.js", "const MARKUP = `<p></p><SCRIPT>run()</SCRIPT>`;\n",
       "its MARKUP holds a <script>"},
      {"a style sheet that ends its element", "styles.css", "p::after { content: '</Style>'; }\n",
       "styles.css: holds </style"},
      {"icons that end their script", "shell/icons.js", "export const ICONS = { star: '</script>' };\n",
       "holds </script or <!--"},
      {"icons that open a comment", "shell/icons.js", "export const ICONS = { star: '<!--' };\n",
       "holds </script or <!--"},
      {"no icons module", "shell/dom.js", "", "shell/dom.js: cannot be read"},
      {"icons without hydrateIcons", "shell/dom.js", "export function fill() {}\n", "exports no hydrateIcons"},
      {"no style sheet link", "index.html", without("  <link rel=\"stylesheet\" href=\"./styles.css?v=1.2\">\n"),
       "<link rel=\"stylesheet\" href=\"./styles.css\"> 0 times"},
      {"two panels of the first view", "index.html",
       twice("  <section class=\"view\" id=\"aView\" data-view-panel=\"a\"></section>\n"),
       "data-view-panel=\"a\"></section> 2 times"},
      {"a panel with content", "index.html",
       [&] {
         // With <p></p> inside, the panel's opening tag is no longer followed directly by its
         // closing tag, so the search for the empty panel finds it 0 times.
         std::string text = index;
         const std::string empty = "data-view-panel=\"a\"></section>";
         return text.replace(text.find(empty), empty.size(), "data-view-panel=\"a\"><p></p></section>");
       }(),
       "data-view-panel=\"a\"></section> 0 times"},
      {"no module script", "index.html", without("  <script type=\"module\" src=\"./main.js?v=1.2\"></script>\n"),
       "src=\"./main.js\"></script> 0 times"},
  };
  for (const Case& c : cases) {
    auto files = kFirstFrame;
    if (c.text.empty())
      files.erase(c.file);
    else
      files[c.file] = c.text;
    try {
      fakes::TempDir dir("bundle");
      write_tree(dir.path(), files);
      const std::string css = files.count("styles.css") ? files.at("styles.css") : "";
      // Either call may refuse the page, so both stand inside the try block and their messages are
      // checked in the same way.
      served_index(files.at("index.html"), bundle_modules(dir.path()), css);
      ADD_FAILURE() << c.name << ": served";
    } catch (const BundleError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace tessaly::platform::window_shell
