// Safe replacement of a file's whole content.
//
// Write-to-temporary-then-rename: the data goes to a new file in the target's
// folder, every write and the close are checked, the data is flushed to disk,
// and only then is the temporary renamed over the target. A failure at any step
// removes the temporary and throws, so the previous file survives whole (a full
// disk never destroys the last good project or "r.info").
#pragma once

#include <functional>
#include <string>

// Replaces the file at path with data. A new file gets the permissions that
// the process's umask allows for an ordinary file (0666 less the umask); an
// existing file keeps its permission bits. Throws std::runtime_error naming
// path and the reason when the data cannot be written.
void write_file_atomically(const std::string& path, const std::string& data);

// The same for data produced in pieces: produce(put) calls put once per
// piece, in order, and each piece is written before put returns, so the whole
// never has to stand in memory. An exception from produce removes the
// temporary and passes on; the previous file survives.
void write_file_atomically(
    const std::string& path,
    const std::function<void(const std::function<void(const std::string&)>& put)>& produce);
