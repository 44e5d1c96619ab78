// Queries of the machine and the process: resident and peak memory, physical
// memory, physical processors and free disk space; and the return of freed
// heap memory to the system.
//
// Linux sources: /proc/self/statm and /proc/self/status for the process;
// sysconf capped by the cgroup memory limit for the machine's memory; the CPU
// topology under /sys intersected with the affinity mask for the processors;
// statvfs for the disk; glibc's malloc_trim for the freed heap.
#pragma once

#include <cstdint>
#include <string>

// Resident memory of this process in KiB; 0 when /proc cannot be read.
int ram_usage_kilobytes();
// Highest resident memory of this process so far in KiB; 0 when unknown.
int peak_ram_usage_kilobytes();
// Hands the heap memory this process has freed back to the system, in the
// allocator's arenas of every thread; a no-op where the C library has no
// such call. Memory freed by worker threads otherwise stays resident in their
// arenas, where allocations of other threads cannot reuse it.
void release_free_memory();
// Physical memory available to this process in KiB: the machine's memory,
// or the control group's memory limit when that is smaller.
std::uint64_t total_ram_kilobytes();
// Physical processors (cores, not hardware threads) this process may run on;
// at least 1.
int num_cpus();
// Megabytes (2^20 bytes) available to unprivileged users on the file system
// that holds `path`. False, with `megabytes` unchanged, when it cannot be asked.
bool disk_free_space(const std::string& path, unsigned long& megabytes);

namespace internal {
// Whole megabytes of `blocks` blocks of `block_size` bytes, in 64 bits.
std::uint64_t free_megabytes(std::uint64_t blocks, std::uint64_t block_size);
// The smallest memory limit in bytes given by the control-group files below
// `cgroup_root` for a process whose /proc/self/cgroup text is
// `proc_self_cgroup`; 0 when there is none.
std::uint64_t cgroup_memory_limit(const std::string& cgroup_root,
                                  const std::string& proc_self_cgroup);
}  // namespace internal
