#include "files/files.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "files/output_file.hpp"
#include "files/system_calls.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

constexpr std::size_t kFlushAt = 1 << 20;
// Pieces of at least this many bytes are written as they are, not copied into the buffer.
constexpr std::size_t kDirectAt = 1 << 16;
constexpr std::size_t kInt16Chunk = 1 << 16;
// Values of an int16 array written straight from its elements in one write call.
constexpr std::size_t kInt16DirectPiece = std::size_t{1} << 23;

struct OpenFile {
  OutputFile file;
  std::string name;
  std::string buffer;
  SystemCalls* sys;  // the writes go through it
};

}  // namespace

// Files still open when the table goes are discarded by the OutputFile destructors: nothing of
// them appears under their names.
struct FileTable::State {
  std::map<int, OpenFile> files;
  int next_id = 3;
};

FileTable::FileTable() : state_(std::make_unique<State>()) {}
FileTable::~FileTable() = default;

namespace {

OpenFile& lookup(FileTable& table, int fid) {
  auto& files = table.state().files;
  auto it = files.find(fid);
  if (it == files.end()) rt::raise("Invalid file identifier: " + std::to_string(fid) + ".");
  return it->second;
}

[[noreturn]] void fail(FileTable& table, int fid, int err) {
  OpenFile& f = lookup(table, fid);
  std::string message = "Error writing " + f.name + ": " + std::strerror(err);
  table.state().files.erase(fid);
  rt::raise(message);
}

void write_out(FileTable& table, int fid, const char* data, std::size_t size) {
  OpenFile& f = lookup(table, fid);
  if (int error = write_all(*f.sys, f.file.fd(), data, size); error != 0) {
    fail(table, fid, error);
  }
}

void flush(FileTable& table, int fid) {
  OpenFile& f = lookup(table, fid);
  if (f.buffer.empty()) return;
  std::string pending;
  pending.swap(f.buffer);
  write_out(table, fid, pending.data(), pending.size());
  pending.clear();
  lookup(table, fid).buffer.swap(pending);
}

void maybe_flush(FileTable& table, int fid, OpenFile& f) {
  if (f.buffer.size() >= kFlushAt) flush(table, fid);
}

void put_le16(char* p, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<char>(u & 0xFF);
  p[1] = static_cast<char>(u >> 8);
}

}  // namespace

std::int16_t to_int16(double v) {
  if (v != v) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<std::int16_t>(std::lround(v));
}

int fopen(FileTable& table, const std::string& name, std::string_view mode, SystemCalls& sys,
          std::string* reason) {
  bool read_write;
  if (mode == "w" || mode == "wb") {
    read_write = false;
  } else if (mode == "w+" || mode == "w+b" || mode == "wb+") {
    read_write = true;
  } else {
    rt::raise("Invalid file mode \"" + std::string(mode) + "\".");
  }
  OutputFile file(sys);
  if (const int error = file.open(name, read_write); error != 0) {
    if (reason != nullptr) *reason = file.error_text(error);
    return -1;
  }
  int id = table.state().next_id++;
  table.state().files.emplace(id, OpenFile{std::move(file), name, {}, &sys});
  return id;
}

void fprintf(FileTable& table, int fid, const rt::Format& format,
             std::span<const rt::Array> values) {
  OpenFile& f = lookup(table, fid);
  format.print(f.buffer, values);
  maybe_flush(table, fid, f);
}

void fwrite_bytes(FileTable& table, int fid, std::string_view bytes) {
  OpenFile& f = lookup(table, fid);
  if (bytes.size() >= kDirectAt) {
    // Large pieces go out directly, after what is buffered, without a copy into the buffer.
    flush(table, fid);
    write_out(table, fid, bytes.data(), bytes.size());
    return;
  }
  f.buffer.append(bytes);
  maybe_flush(table, fid, f);
}

std::size_t fwrite_int16(FileTable& table, int fid, const rt::Array& value,
                         const std::function<void(std::size_t, std::size_t)>& progress) {
  flush(table, fid);
  const std::size_t n = value.numel();
  if (value.cls() == rt::ClassId::kInt16 && std::endian::native == std::endian::little) {
    const char* bytes = static_cast<const char*>(value.data());
    for (std::size_t start = 0; start < n; start += kInt16DirectPiece) {
      const std::size_t count = std::min(kInt16DirectPiece, n - start);
      write_out(table, fid, bytes + 2 * start, count * 2);
      if (progress) progress(start + count, n);
    }
    return n;
  }
  std::string chunk(std::min(n, kInt16Chunk) * 2, '\0');
  for (std::size_t start = 0; start < n; start += kInt16Chunk) {
    std::size_t count = std::min(kInt16Chunk, n - start);
    for (std::size_t i = 0; i < count; ++i) put_le16(&chunk[2 * i], to_int16(value.at(start + i)));
    write_out(table, fid, chunk.data(), count * 2);
    if (progress) progress(start + count, n);
  }
  return n;
}

void fclose(FileTable& table, int fid) {
  flush(table, fid);
  auto node = table.state().files.extract(fid);
  if (int error = node.mapped().file.commit(); error != 0) {
    rt::raise("Error writing " + node.mapped().name + ": " + std::strerror(error));
  }
}

}  // namespace tapsift::platform
