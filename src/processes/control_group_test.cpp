#include "processes/control_group.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// A control-group hierarchy of the test's own: /proc/self/cgroup and the files under
// /sys/fs/cgroup are read from a directory that holds `files` (names relative to /sys/fs/cgroup).
struct Hierarchy {
  Hierarchy(const std::string& cgroup, const std::map<std::string, std::string>& files) {
    write_file(dir.file("cgroup"), cgroup);
    for (const auto& [name, text] : files) {
      const std::filesystem::path path = dir.path() / "sys" / name;
      std::filesystem::create_directories(path.parent_path());
      write_file(path.string(), text);
    }
    sys.redirect("/proc/self/cgroup", dir.file("cgroup"));
    sys.redirect("/sys/fs/cgroup", dir.file("sys"));
  }
  TempDir dir;
  testing::FaultySystemCalls sys;
};

// Nested groups: the strictest quota and the smallest limit of the group and every group above
// it win, whichever holds it; groups without one ("max", -1) set none.
TEST(ControlGroup, TheStrictestOfNestedGroupsWins) {
  const struct {
    const char* what;
    std::string cgroup;
    std::map<std::string, std::string> files;
    std::optional<double> cpus;
    std::optional<std::uint64_t> memory;
  } cases[] = {
      {"v2, the parent stricter",
       "0::/a/b\n",
       {{"a/b/cpu.max", "200000 100000\n"},
        {"a/cpu.max", "50000 100000\n"},
        {"cpu.max", "max 100000\n"},
        {"a/b/memory.max", "1073741824\n"},
        {"a/memory.max", "max\n"}},
       0.5,
       1073741824},
      {"v2, the group stricter",
       "0::/a/b\n",
       {{"a/b/cpu.max", "150000 100000\n"},
        {"a/cpu.max", "400000 100000\n"},
        {"a/b/memory.max", "max\n"},
        {"a/memory.max", "536870912\n"},
        {"memory.max", "2147483648\n"}},
       1.5,
       536870912},
      {"v2, no quota anywhere",
       "0::/a\n",
       {{"a/cpu.max", "max 100000\n"}, {"cpu.max", "max 100000\n"}},
       std::nullopt,
       std::nullopt},
      {"v1, the parent stricter",
       "5:memory:/x/y\n4:cpu,cpuacct:/x/y\n",
       {{"cpu,cpuacct/x/y/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/x/y/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/x/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/x/memory.limit_in_bytes", "268435456\n"}},
       2.5,
       268435456},
  };
  for (const auto& c : cases) {
    Hierarchy h(c.cgroup, c.files);
    EXPECT_EQ(control_group_cpu_quota(h.sys), c.cpus) << c.what;
    EXPECT_EQ(control_group_memory_limit(h.sys), c.memory) << c.what;
  }
}

// No control group shown (no /proc/self/cgroup, or files that cannot be read): no quota, no
// limit, never an error.
TEST(ControlGroup, NoGroupSetsNoBound) {
  testing::FaultySystemCalls sys(testing::FaultySystemCalls::Kind::kOpen, 1, -ENOENT);
  EXPECT_EQ(control_group_cpu_quota(sys), std::nullopt);
  EXPECT_EQ(control_group_memory_limit(sys), std::nullopt);
  Hierarchy unreadable("0::/a\n", {{"a/cpu.max", "100000 100000\n"}});
  testing::FaultySystemCalls failing(testing::FaultySystemCalls::Kind::kRead, 2, -EIO);
  failing.redirect("/proc/self/cgroup", unreadable.dir.file("cgroup"));
  failing.redirect("/sys/fs/cgroup", unreadable.dir.file("sys"));
  EXPECT_EQ(control_group_cpu_quota(failing), std::nullopt);
}

}  // namespace
}  // namespace tapsift::platform
