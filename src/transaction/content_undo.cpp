/*
 * Keeps a process-wide table from file id to undo edit, with each access made under one mutex.
 */
#include "transaction/content_undo.hpp"

#include <map>
#include <mutex>

namespace tessaly::transaction {

namespace {

std::mutex& undo_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, ContentUndo, std::less<>>& undo_table() {
  // The transparent std::less<> lets find take a string_view without building a string.
  static std::map<std::string, ContentUndo, std::less<>> table;
  return table;
}

}  // namespace

void set_content_undo(std::string_view file_id, ContentUndo undo) {
  std::lock_guard lock(undo_mutex());
  if (undo) {
    undo_table()[std::string(file_id)] = std::move(undo);
  } else if (auto it = undo_table().find(file_id); it != undo_table().end()) {
    undo_table().erase(it);
  }
}

ContentUndo content_undo(std::string_view file_id) {
  std::lock_guard lock(undo_mutex());
  auto it = undo_table().find(file_id);
  // Returned by value, so the caller runs the undo after the lock is released.
  return it == undo_table().end() ? ContentUndo() : it->second;
}

}  // namespace tessaly::transaction
