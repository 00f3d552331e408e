/*
 * Holds the program's command table against files of the source tree, read at run time from
 * TESSALY_SOURCE_DIR. The markdown reference is split into rows and compared with the table
 * position by position, so both must list the commands in the same order. Each row's folder must
 * also be declared as a library in CMakeLists.txt and be included by the src/app file that binds
 * the command. The last test looks at the table alone: unique names, unique gates and exact
 * lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.hpp"

namespace tessaly::app {
namespace {

// One row of the reference command table (tests/app/data/command_table.md, a markdown table).
struct ReferenceRow {
  std::string name, key, argument, result, gate, operation, task, folder;
};

// Splits one table line into trimmed cells. For "| 1 | `a` |" the first separator is at 3, giving
// "1"; the next search starts at 5 and finds no further " | ", so the closing " |" at 9 ends the
// cell "`a`". The start is then 11, the line's length, and the loop stops.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start < line.size()) {
    std::size_t end = line.find(" | ", start);
    if (end == std::string::npos) end = line.rfind(" |");
    if (end == std::string::npos || end < start) break;
    std::string cell = line.substr(start, end - start);
    while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
    out.push_back(cell);
    start = end + 2;
  }
  return out;
}

// Gives the text between the first two marks, or an empty string without a mark. With only one
// mark, `b` is npos and substr clamps the huge count, so the rest of the text comes back.
std::string between(const std::string& text, char mark) {
  std::size_t a = text.find(mark);
  if (a == std::string::npos) return "";
  std::size_t b = text.find(mark, a + 1);
  return text.substr(a + 1, b - a - 1);
}

std::vector<ReferenceRow> reference_rows() {
  std::ifstream in(std::filesystem::path(TESSALY_SOURCE_DIR) / "tests" / "app" / "data" / "command_table.md");
  std::vector<ReferenceRow> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("| # | Command |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0) break;
    auto c = cells(line);
    // A short row is dropped here and shows up later as a wrong row count, not as an index past
    // the end.
    if (c.size() < 8) continue;
    ReferenceRow row;
    row.name = between(c[1], '`');
    row.argument = c[2];
    row.key = c[2] == "none" ? "" : between(c[2], '`');
    row.result = c[3];
    row.gate = c[4] == "-" ? "" : between(c[4], '"');
    row.operation = between(c[5], '"');
    // A cell that opens with a parenthesis is a remark, not a quoted task, and counts as no task.
    row.task = c[6].front() == '(' ? "" : between(c[6], '"');
    row.folder = between(c[7], '`');
    rows.push_back(row);
  }
  return rows;
}

// The source folders that have a library of their own ("src/<folder>"), read from CMakeLists.txt.
std::set<std::string> source_folders() {
  std::ifstream in(std::filesystem::path(TESSALY_SOURCE_DIR) / "CMakeLists.txt");
  const std::string call = "tessaly_folder_library(";
  std::set<std::string> folders;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(call, 0) != 0) continue;
    // Words end at white space only, so the name and the folder must stand on the call's own line
    // with white space after the folder.
    std::istringstream words(line.substr(call.size()));
    std::string name, folder;
    if (words >> name >> folder) folders.insert("src/" + folder);
  }
  return folders;
}

// The folders whose headers the file of src/app that binds `command` includes, by its includes'
// first path component; empty when no file binds it.
std::set<std::string> folders_included_by_binding_of(const std::string& command) {
  // Matches both `bind("x"` and `bind<T>("x"`. The command goes into the pattern unescaped, so its
  // name must hold no regex characters.
  const std::regex bind("bind(<[^>]*>)?\\(\\s*\"" + command + "\"");
  const std::regex include("#include \"(\\w+)/");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TESSALY_SOURCE_DIR) / "src" / "app")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    if (!std::regex_search(source, bind)) continue;
    std::set<std::string> folders;
    for (std::sregex_iterator it(source.begin(), source.end(), include), end; it != end; ++it) {
      folders.insert("src/" + (*it)[1].str());
    }
    return folders;
  }
  return {};
}

TEST(CommandTable, MatchesTheReferenceTableRowByRow) {
  auto rows = reference_rows();
  // Fatal on purpose: the loop indexes `rows` up to kCommandCount.
  ASSERT_EQ(rows.size(), kCommandCount);
  const auto& table = command_table();
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto& ref = rows[i];
    const auto& row = table[i];
    SCOPED_TRACE(ref.name);
    EXPECT_EQ(row.name, ref.name);
    EXPECT_EQ(row.argument_key, ref.key);
    EXPECT_EQ(row.gate, ref.gate);
    EXPECT_EQ(row.error_operation, ref.operation);
    EXPECT_EQ(row.failed_task, ref.task);
    // The kind is worked out from the prose of the argument cell: no key means None, then ":
    // text", then "64-bit integer", and whatever is left is a Record.
    ArgumentKind kind = ref.key.empty()                                            ? ArgumentKind::None
                        : ref.argument.find(": text") != std::string::npos         ? ArgumentKind::Text
                        : ref.argument.find("64-bit integer") != std::string::npos ? ArgumentKind::Int64
                                                                                   : ArgumentKind::Record;
    EXPECT_EQ(row.argument_kind, kind);
    bool never_rejects = ref.result.find("never rejects") != std::string::npos;
    EXPECT_EQ(row.failure_answer == FailureAnswer::Null, never_rejects);
    EXPECT_TRUE(source_folders().count(ref.folder)) << "built in: " << ref.folder;
    EXPECT_TRUE(folders_included_by_binding_of(ref.name).count(ref.folder))
        << "the binding of " << ref.name << " calls no header of " << ref.folder;
  }
}

TEST(CommandTable, FifteenGatedCommandsUniqueNamesAndLookup) {
  std::set<std::string_view> names, gates;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (!row.gate.empty()) {
      EXPECT_TRUE(gates.insert(row.gate).second) << row.gate;
    }
    // Compares addresses, so the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(find_command(row.name), &row);
  }
  EXPECT_EQ(gates.size(), 15u);
  EXPECT_EQ(find_command("Get_System_Status"), nullptr);
  EXPECT_EQ(find_command("get_system_status "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("install_assistant_update")->busy_code, "UPDATE_BUSY");
  EXPECT_EQ(find_command("complete_assistant_uninstall_handoff")->execution, Execution::Immediate);
}

}  // namespace
}  // namespace tessaly::app
