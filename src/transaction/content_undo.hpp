#pragma once

// How a rollback undoes a managed file that other programs write too: not by writing its backup
// back, but by an edit of what the file holds now that takes out only the transaction's own part.
// The layer that knows the file's format registers the edit; a file without one is restored from
// its backup.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "transaction/managed_files.hpp"

namespace tessaly::transaction {

// The text a managed file of the transaction (by id) held at its begin; none when it did not exist
// or its backup cannot be read.
using BeginText = std::function<std::optional<std::string>(std::string_view file_id)>;

// From the file's text at the transaction's begin and its text now (none: no file), the text it is
// to hold after the undo (none: no file). `files` are the transaction's managed files, `begin_of`
// gives what the others held at begin. A failure ends the rollback with its text, leaving the file
// as it is.
using ContentUndo = std::function<core::Result<std::optional<std::string>>(
    const std::vector<ManagedFile>& files, const std::optional<std::string>& begin,
    const std::optional<std::string>& now, const BeginText& begin_of)>;

// Registers (or, with an empty function, removes) the undo of the managed file `file_id`.
void set_content_undo(std::string_view file_id, ContentUndo undo);

// The registered undo of `file_id`; an empty function when there is none.
ContentUndo content_undo(std::string_view file_id);

}  // namespace tessaly::transaction
