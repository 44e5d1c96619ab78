// Write-to-temporary-then-rename: see AtomicFile.h.
#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

// Builds messages such as "Can't write '<path>': " followed by the system's text for the error
// number.
std::string error_text(const char* action, const std::string& path, int error) {
  return std::string(action) + " '" + path + "': " + std::strerror(error);
}

// The umask without changing it (umask() itself sets it, racing other
// threads that create files); 022 when the kernel does not report it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The status line reads like "Umask:\t0022"; strtoul skips the tab after the six-letter prefix
    // and parses the digits as octal.
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
  }
  return 022;
}

// An existing regular file keeps all its mode bits, including the setuid, setgid and sticky ones.
// Anything else gets 0666 less the umask, so umask 022 gives 0644.
mode_t new_file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return st.st_mode & 07777;
  }
  return 0666 & ~current_umask();
}

// Removes the temporary unless released; keeps the error paths short.
class TemporaryFile {
public:
  TemporaryFile(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // On any throw before release this closes the descriptor if it is still open and unlinks the
  // temporary, leaving the target untouched.
  ~TemporaryFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }
  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }
  // Closes the descriptor; returns its result (0 or -1 with errno).
  int close() {
    int result = ::close(m_fd);
    // Marks the descriptor closed so the destructor does not close it a second time.
    m_fd = -1;
    return result;
  }
  void release() { m_path.clear(); }

private:
  std::string m_path;
  int m_fd;
};

}  // namespace

void write_file_atomically(const std::string& path, const std::string& data) {
  write_file_atomically(path, [&data](const std::function<void(const std::string&)>& put) { put(data); });
}

void write_file_atomically(
    const std::string& path,
    const std::function<void(const std::function<void(const std::string&)>& put)>& produce) {
  // The temporary sits beside the target, so the rename stays within one file system. mkostemp
  // rewrites the XXXXXX in place, which needs the writable, NUL-ended copy.
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(error_text("Can't create a temporary file for", path, errno));
  TemporaryFile temporary(name.data(), fd);

  // mkostemp creates the file as 0600, so the final mode must be set explicitly.
  if (::fchmod(fd, new_file_mode(path)) != 0) {
    throw std::runtime_error(error_text("Can't set the permissions of", path, errno));
  }
  produce([&](const std::string& data) {
    const char* next = data.data();
    size_t left = data.size();
    // write may take only part of the buffer; the loop resumes after the bytes written and retries
    // on EINTR.
    while (left > 0) {
      ssize_t written = ::write(fd, next, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(error_text("Can't write", path, errno));
      }
      next += written;
      left -= static_cast<size_t>(written);
    }
  });
  // The data reaches the disk before the rename makes the new name point at it.
  if (::fsync(fd) != 0) throw std::runtime_error(error_text("Can't write", path, errno));
  if (temporary.close() != 0) throw std::runtime_error(error_text("Can't write", path, errno));
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    throw std::runtime_error(error_text("Can't replace", path, errno));
  }
  // After the rename the temporary name no longer exists; release stops the destructor from
  // unlinking that name.
  temporary.release();
}
