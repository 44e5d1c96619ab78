// The per-process scratch folder: set once, at start-up from "--output-dir"
// or on first use, and private to the user (mode 0700).
//
// The program never writes into a folder that existed before it: an existing
// "--output-dir" ends the program, and the default folder is made with
// mkdtemp under the temporary folder ("TMPDIR", else "/tmp"), so nothing that
// was there before is reused or deleted.
#pragma once

#include <sys/types.h>

#include <string>

// The stem of the default scratch folder: the temporary folder +
// "/velmora-scratch-<user id>-<process id>"; mkdtemp adds a unique ending.
std::string compute_scratch_path();
std::string compute_scratch_path(uid_t user_id, pid_t process_id);

// Sets the scratch folder and creates it (one level, mode 0700). When
// something exists at `path` already, logs "Scratch path <path> already
// exists" and ends the program with status 1, leaving it untouched. A folder
// that cannot be made throws std::filesystem::filesystem_error.
void set_scratch_path(const std::string& path);

// The scratch folder, made on first use.
std::string get_scratch_path();

// Empties the scratch folder `path`, which must be the current one; the
// folder itself stays, with its mode.
void clear_scratch_area(const std::string& path);
// The same for the current scratch folder, when one is set.
void clear_scratch_area();

namespace internal {
// Forgets the scratch folder (the folder stays on disk): for tests only.
void forget_scratch_path();
}  // namespace internal
