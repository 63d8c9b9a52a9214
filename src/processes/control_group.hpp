#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/system_calls.hpp"

namespace tapsift::platform {

// The directories of this process's control group and of every group above it, the process's
// own first, for the controller `v1_controller` ("cpu", "memory") under cgroup v1, or the one
// unified hierarchy under cgroup v2 (v2 directories come first when both are mounted). Empty when
// the system shows no control group. Every file here is read through `sys`.
std::vector<std::string> control_group_dirs(SystemCalls& sys, const std::string& v1_controller);

// The first line of the file `name`, read through `sys`; nullopt when it cannot be read.
std::optional<std::string> first_line(SystemCalls& sys, const std::string& name);

// The CPU quota of the process's control groups, in CPUs (quota / period of the strictest group:
// v2 `cpu.max`, v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`); nullopt when no group sets one.
std::optional<double> control_group_cpu_quota(SystemCalls& sys);

// The memory limit in bytes of the process's control groups (the smallest of v2 `memory.max`, v1
// `memory.limit_in_bytes` over the group and every group above it); nullopt when none is set.
std::optional<std::uint64_t> control_group_memory_limit(SystemCalls& sys);

}  // namespace tapsift::platform
