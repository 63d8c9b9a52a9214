#include "hdfload/isolated_load.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#include "hdfload/load_hdf_file.hpp"
#include "runtime/error.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TAPSIFT_ISOLATED_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAPSIFT_ISOLATED_SANITIZED 1
#endif
#endif

namespace tapsift {

namespace {

using rt::Array;

constexpr std::size_t kAlign = 64;
constexpr std::uint64_t kNoData = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMinRegion = std::size_t{64} << 20;
constexpr int kBaseSeconds = 30;
constexpr std::uint64_t kBytesPerSecond = std::uint64_t{50} << 20;

std::string errno_text() { return std::strerror(errno); }

// The shared region of the child's array values: bump allocation, never freed (the child's
// freed values are few and small; it ends right after the load).
struct Region {
  std::byte* base = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
};
Region g_region;

std::shared_ptr<std::byte[]> region_allocate(std::size_t bytes) {
  std::size_t off = (g_region.used + kAlign - 1) / kAlign * kAlign;
  if (off > g_region.size || bytes > g_region.size - off) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  }
  g_region.used = off + bytes;
  return std::shared_ptr<std::byte[]>(g_region.base + off, [](std::byte*) {});
}

std::size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::size_t{8} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

// A shared, sparse mapping of `size` bytes: only pages written take memory.
void* try_map_shared(std::size_t size) {
  int fd = memfd_create("tapsift-load", MFD_CLOEXEC);
  void* p = MAP_FAILED;
  if (fd >= 0) {
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
      p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
  }
  if (p == MAP_FAILED) {
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1,
             0);
  }
  return p;
}

// The largest shared mapping of at most `size` bytes (halving down to kMinRegion) that the
// process may have; `size` is updated to what was mapped.
std::byte* map_shared(std::size_t& size) {
  while (true) {
    void* p = try_map_shared(size);
    if (p != MAP_FAILED) return static_cast<std::byte*>(p);
    if (size / 2 < kMinRegion) break;
    size /= 2;
  }
  rt::raise("Could not prepare the load of the file: " + errno_text());
}

// --- the index the child sends ---

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  std::uint64_t u64() {
    if (in_.size() - pos_ < 8) bad();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return v;
  }
  std::string text() {
    std::uint64_t n = u64();
    if (n > in_.size() - pos_) bad();
    std::string s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool done() const { return pos_ == in_.size(); }
  [[noreturn]] static void bad() { rt::raise("Internal error: the loader's result is malformed."); }

 private:
  const std::string& in_;
  std::size_t pos_ = 0;
};

enum : std::uint64_t { kRecord = 1, kError = 2 };

std::string encode_error(const std::string& message) {
  std::string out;
  put_u64(out, kError);
  put_text(out, message);
  return out;
}

// Every value's elements must lie in the region; a value made before the fork is copied in.
std::string encode_record(const rt::Record& pd) {
  std::string out;
  put_u64(out, kRecord);
  const std::vector<std::string> names = pd.field_names();
  std::string fields;
  for (const std::string& name : names) {
    Array value = pd.get(name);
    const std::size_t bytes = value.numel() * rt::element_size(value.cls());
    const auto* p = static_cast<const std::byte*>(value.data());
    if (bytes != 0 && (p < g_region.base || p >= g_region.base + g_region.used)) {
      Array copy = Array::allocate(value.cls(), value.dims());
      std::memcpy(copy.mutable_data(), p, bytes);
      value = copy;
      p = static_cast<const std::byte*>(value.data());
    }
    put_text(fields, name);
    put_u64(fields, static_cast<std::uint64_t>(value.cls()));
    put_u64(fields, value.dims().size());
    for (std::size_t d : value.dims()) put_u64(fields, d);
    put_u64(fields, bytes == 0 ? kNoData : static_cast<std::uint64_t>(p - g_region.base));
  }
  put_u64(out, g_region.used);
  put_u64(out, names.size());
  return out + fields;
}

rt::Record decode_record(Reader& in, const std::shared_ptr<std::byte>& mapping, std::size_t size) {
  rt::Record pd;
  const std::uint64_t used = in.u64();
  if (used > size) Reader::bad();
  const std::uint64_t nfields = in.u64();
  for (std::uint64_t f = 0; f < nfields; ++f) {
    const std::string name = in.text();
    const std::uint64_t cls = in.u64();
    if (cls > static_cast<std::uint64_t>(rt::ClassId::kLogical)) Reader::bad();
    const std::uint64_t ndims = in.u64();
    if (ndims < 2 || ndims > 64) Reader::bad();
    rt::Dims dims(ndims);
    for (std::size_t& d : dims) d = in.u64();
    const std::uint64_t offset = in.u64();
    const rt::ClassId id = static_cast<rt::ClassId>(cls);
    const std::size_t numel = rt::checked_numel(dims);
    const std::size_t es = rt::element_size(id);
    if (numel > used / es) Reader::bad();
    const std::size_t bytes = numel * es;
    std::shared_ptr<std::byte[]> data;
    if (bytes != 0) {
      if (offset == kNoData || offset > used || bytes > used - offset) Reader::bad();
      data = std::shared_ptr<std::byte[]>(mapping, mapping.get() + offset);
    }
    pd.set(name, Array::adopt(id, std::move(dims), std::move(data)));
  }
  if (!in.done()) Reader::bad();
  return pd;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

#ifndef TAPSIFT_ISOLATED_SANITIZED
// Heap the child may take beyond what it holds at the fork: the library's own buffers.
constexpr std::uint64_t kHeapAllowance = std::uint64_t{1} << 30;

// Bytes of private writable memory (heap and private mappings) the process holds.
std::uint64_t data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}
#endif

[[noreturn]] void run_child(rt::HdfGateway& hdf, std::span<const Array> args, int out_fd,
                            std::uint64_t file_size) {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
#ifndef TAPSIFT_ISOLATED_SANITIZED
  // A damaged file must not make the library take the machine's memory: its heap is bounded.
  // (The sanitizers reserve their shadow memory as private mappings; no bound there.)
  std::uint64_t allowance =
      std::min<std::uint64_t>(physical_memory() / 2, kHeapAllowance + 4 * file_size);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = data_bytes() + allowance;
  setrlimit(RLIMIT_DATA, &limit);
#else
  (void)file_size;
#endif
  rt::set_byte_allocator(region_allocate);
  std::string result;
  try {
    rt::Record pd = load_hdf_file(hdf, args);
    result = encode_record(pd);
  } catch (const rt::Error& e) {
    result = encode_error(e.what());
  } catch (const std::bad_alloc&) {
    result = encode_error("Out of memory while reading " +
                          (args.empty() ? std::string("the file") : args[0].text()) + ".");
  }
  write_all(out_fd, result);
  _exit(0);
}

std::string failure(const std::string& file, const std::string& what) {
  return "Could not read " + file + ": " + what + "; the file is damaged or not an HDF4 file.";
}

int time_bound_seconds(std::uint64_t file_size) {
  int base = kBaseSeconds;
  if (const char* env = std::getenv("TAPSIFT_LOAD_SECONDS")) {
    int v = std::atoi(env);
    if (v > 0) base = v;
  }
  return base + static_cast<int>(std::min<std::uint64_t>(file_size / kBytesPerSecond, 1 << 20));
}

}  // namespace

rt::Record load_hdf_file_isolated(rt::HdfGateway& hdf, std::span<const Array> args) {
  const std::string file = args.empty() ? std::string() : args[0].text();
  std::uint64_t file_size = 0;
  struct stat st {};
  if (!file.empty() && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file_size = static_cast<std::uint64_t>(st.st_size);
  }

  std::size_t size = physical_memory();
  std::byte* base = map_shared(size);
  std::shared_ptr<std::byte> mapping(base, [size](std::byte* p) { munmap(p, size); });
  g_region = Region{base, size, 0};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    rt::raise("Could not prepare the load of the file: " + errno_text());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    rt::raise("Could not start the load of " + file + ": " + errno_text());
  }
  if (pid == 0) {
    close(fds[0]);
    run_child(hdf, args, fds[1], file_size);
  }
  close(fds[1]);

  const int bound = time_bound_seconds(file_size);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
  std::string reply;
  bool timed_out = false;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    rt::raise(failure(
        file, "the HDF library did not finish within " + std::to_string(bound) + " seconds"));
  }
  if (WIFSIGNALED(status)) {
    rt::raise(failure(
        file, "the HDF library failed on it (signal " + std::to_string(WTERMSIG(status)) + ")"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || reply.empty()) {
    rt::raise(failure(file, "the HDF library failed on it (exit status " +
                                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                ")"));
  }

  Reader in(reply);
  const std::uint64_t kind = in.u64();
  if (kind == kError) {
    const std::string message = in.text();
    rt::raise(message);
  }
  if (kind != kRecord) Reader::bad();
  return decode_record(in, mapping, size);
}

}  // namespace tapsift
