#pragma once
// A cgroup of a listen bench's own under the cgroup-v2 root, where the listen
// programs are attached; empty (and said on standard error) where it cannot be.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "listen_checks.h"

inline std::filesystem::path make_bench_cgroup(const char* program, const char* name) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root (cgroup programs, processes of nobody)\n", program);
    return {};
  }
  const std::filesystem::path root = vorn::shield::cgroup2_root();
  if (root.empty()) {
    std::fprintf(stderr, "%s: no cgroup-v2 hierarchy is mounted\n", program);
    return {};
  }
  const std::filesystem::path cgroup = root / (std::string(name) + "-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directory(cgroup, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s cannot be made: %s\n", program, cgroup.c_str(), ec.message().c_str());
    return {};
  }
  return cgroup;
}
