/*
 * Keeps open output files in one process-wide table under integer identifiers and gathers small
 * writes in a buffer per file. Large byte pieces and 16-bit samples flush that buffer first and
 * then go out directly, so the file's content follows the order of the calls. A failed write
 * closes the file and removes its entry before raising, so its identifier is invalid afterwards.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "runtime/error.hpp"

namespace tapsift::rt {

namespace {

constexpr std::size_t kFlushAt = 1 << 20;
constexpr std::size_t kInt16Chunk = 1 << 16;

struct OpenFile {
  int fd = -1;
  std::string name;
  std::string buffer;
};

struct FileTable {
  std::map<int, OpenFile> files;
  int next_id = 3;

  ~FileTable() {
    for (auto& [id, f] : files) {
      if (!f.buffer.empty()) (void)!::write(f.fd, f.buffer.data(), f.buffer.size());
      ::close(f.fd);
    }
  }
};

FileTable& table() {
  static FileTable t;
  return t;
}

OpenFile& lookup(int fid) {
  auto it = table().files.find(fid);
  if (it == table().files.end()) raise("Invalid file identifier: " + std::to_string(fid) + ".");
  return it->second;
}

[[noreturn]] void fail(int fid, int err) {
  OpenFile& f = lookup(fid);
  std::string message = "Error writing " + f.name + ": " + std::strerror(err);
  ::close(f.fd);
  table().files.erase(fid);
  raise(message);
}

void write_all(int fid, const char* data, std::size_t size) {
  int fd = lookup(fid).fd;
  while (size > 0) {
    // Pieces of at most 1 MB: the kernel's copy into the page cache then stays in cache.
    ssize_t n = ::write(fd, data, std::min(size, kFlushAt));
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      fail(fid, errno);
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) fail(fid, EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void flush(int fid) {
  OpenFile& f = lookup(fid);
  if (f.buffer.empty()) return;
  std::string pending;
  // The data moves to a local string because a failing write erases the table entry, and the
  // buffer with it, while the data is still in use.
  pending.swap(f.buffer);
  write_all(fid, pending.data(), pending.size());
  pending.clear();
  // Hands the emptied string back so that its capacity is reused by later writes.
  lookup(fid).buffer.swap(pending);
}

void maybe_flush(int fid, OpenFile& f) {
  if (f.buffer.size() >= kFlushAt) flush(fid);
}

// Clamps before rounding, since lround's result must fit the type: 40000 gives 32767. Halves round
// away from zero, so 2.5 gives 3 and -2.5 gives -3; NaN gives 0.
std::int16_t to_int16(double v) {
  if (v != v) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<std::int16_t>(std::lround(v));
}

void put_le16(char* p, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<char>(u & 0xFF);
  p[1] = static_cast<char>(u >> 8);
}

}  // namespace

int fopen(const std::string& name, std::string_view mode) {
  int flags;
  if (mode == "w" || mode == "wb") {
    flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  } else if (mode == "w+" || mode == "w+b" || mode == "wb+") {
    flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  } else {
    raise("Invalid file mode \"" + std::string(mode) + "\".");
  }
  int fd = ::open(name.c_str(), flags, 0666);
  // A file that cannot be opened is reported by -1, whereas an unknown mode raises.
  if (fd < 0) return -1;
  int id = table().next_id++;
  table().files.emplace(id, OpenFile{fd, name, {}});
  return id;
}

void fprintf(int fid, const Format& format, std::span<const Array> values) {
  OpenFile& f = lookup(fid);
  format.print(f.buffer, values);
  maybe_flush(fid, f);
}

void fwrite_bytes(int fid, std::string_view bytes) {
  OpenFile& f = lookup(fid);
  if (bytes.size() >= kFlushAt) {
    // Large pieces go out directly, after what is buffered, without a copy into the buffer.
    flush(fid);
    write_all(fid, bytes.data(), bytes.size());
    return;
  }
  f.buffer.append(bytes);
  maybe_flush(fid, f);
}

std::size_t fwrite_int16(int fid, const Array& value) {
  flush(fid);
  const std::size_t n = value.numel();
  // Such elements already have the file's byte layout and need no conversion.
  if (value.cls() == ClassId::kInt16 && std::endian::native == std::endian::little) {
    write_all(fid, static_cast<const char*>(value.data()), n * 2);
    return n;
  }
  std::string chunk(std::min(n, kInt16Chunk) * 2, '\0');
  for (std::size_t start = 0; start < n; start += kInt16Chunk) {
    std::size_t count = std::min(kInt16Chunk, n - start);
    for (std::size_t i = 0; i < count; ++i) put_le16(&chunk[2 * i], to_int16(value.at(start + i)));
    write_all(fid, chunk.data(), count * 2);
  }
  return n;
}

void fclose(int fid) {
  flush(fid);
  OpenFile& f = lookup(fid);
  // Copied because erasing the entry destroys it, and the message below still needs the name.
  std::string name = f.name;
  int fd = f.fd;
  table().files.erase(fid);
  if (::close(fd) != 0) raise("Error writing " + name + ": " + std::strerror(errno));
}

const std::string& file_name(int fid) { return lookup(fid).name; }

}  // namespace tapsift::rt
