/*
 * Works out the CPU quota and memory limit that bind this process. The process's group paths
 * become a list of directories, each followed by its parents, and both lookups walk that list and
 * keep the smallest value, since a limit on a parent group binds the groups below it. A file that
 * is absent, unreadable or not a number adds no bound, so the result stays empty unless some group
 * sets one.
 */
#include "processes/control_group.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

namespace tapsift::platform {

namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The group's directory and those above it, up to the hierarchy's root.
void add_with_parents(const std::string& mount, std::string path, std::vector<std::string>& out) {
  while (true) {
    // "/a/b" adds the directories for "/a/b", "/a" and then the mount itself. A path without a
    // slash is cut to empty, so the loop ends for any input.
    out.push_back(mount + path);
    if (path.empty() || path == "/") return;
    const std::size_t slash = path.find_last_of('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "max", a negative number and a value too large for 64 bits all give nullopt. Text after the
  // digits is ignored.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> first_line(SystemCalls& sys, const std::string& name) {
  const std::optional<std::string> text = read_small_file(sys, name);
  if (!text || text->empty()) return std::nullopt;
  return text->substr(0, text->find('\n'));
}

std::vector<std::string> control_group_dirs(SystemCalls& sys, const std::string& v1_controller) {
  std::vector<std::string> v2, v1;
  std::istringstream in(read_small_file(sys, "/proc/self/cgroup").value_or(""));
  std::string line;
  // Each line is "hierarchy-id:controllers:path"; v2's has id 0 and no controllers.
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    // Everything after the second colon, so a path may itself contain colons.
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      add_with_parents(kCgroupRoot, path, v2);
      continue;
    }
    std::size_t from = 0;
    while (from <= controllers.size()) {
      const std::size_t comma = std::min(controllers.find(',', from), controllers.size());
      // Compares whole names: in "cpu,cpuacct", "cpu" matches the first entry and could not match
      // "cpuacct".
      if (controllers.compare(from, comma - from, v1_controller) == 0) {
        // The directory carries the full controller list as its name, such as "cpu,cpuacct", not
        // just the controller asked for.
        add_with_parents(std::string(kCgroupRoot) + "/" + controllers, path, v1);
        break;
      }
      from = comma + 1;
    }
  }
  v2.insert(v2.end(), v1.begin(), v1.end());
  return v2;
}

std::optional<double> control_group_cpu_quota(SystemCalls& sys) {
  std::optional<double> quota;
  const auto keep = [&quota](double cpus) {
    if (cpus > 0 && (!quota || cpus < *quota)) quota = cpus;
  };
  for (const std::string& dir : control_group_dirs(sys, "cpu")) {
    if (std::optional<std::string> max = first_line(sys, dir + "/cpu.max")) {
      // "max 100000" (no quota) or "<quota> <period>".
      const std::size_t space = max->find(' ');
      if (space == std::string::npos) continue;
      const auto q = parse_number(std::string_view(*max).substr(0, space));
      const auto p = parse_number(std::string_view(*max).substr(space + 1));
      if (q && p && *p > 0) keep(static_cast<double>(*q) / static_cast<double>(*p));
      // A directory that has cpu.max is not searched for the v1 files as well.
      continue;
    }
    const std::optional<std::string> q = first_line(sys, dir + "/cpu.cfs_quota_us");
    const std::optional<std::string> p = first_line(sys, dir + "/cpu.cfs_period_us");
    if (!q || !p || q->empty() || (*q)[0] == '-') continue;  // -1: no quota
    const auto qn = parse_number(*q), pn = parse_number(*p);
    if (qn && pn && *pn > 0) keep(static_cast<double>(*qn) / static_cast<double>(*pn));
  }
  return quota;
}

std::optional<std::uint64_t> control_group_memory_limit(SystemCalls& sys) {
  std::optional<std::uint64_t> limit;
  for (const std::string& dir : control_group_dirs(sys, "memory")) {
    std::optional<std::string> text = first_line(sys, dir + "/memory.max");
    if (!text) text = first_line(sys, dir + "/memory.limit_in_bytes");
    if (!text) continue;
    // "max", or v1's "no limit" value near 2^63, set no limit.
    const std::optional<std::uint64_t> bytes = parse_number(*text);
    // The threshold is just under 2^62, so 9223372036854771712 counts as no limit.
    if (!bytes || *bytes >= (std::numeric_limits<std::uint64_t>::max() >> 2)) continue;
    if (!limit || *bytes < *limit) limit = *bytes;
  }
  return limit;
}

}  // namespace tapsift::platform
