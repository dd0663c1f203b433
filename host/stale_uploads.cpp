// Stale temporary upload files: found by name in the upload folder, checked against the
// descriptors every process we can see holds open (/proc/PID/fd) and against the process
// that now has the PID of the name, then removed.
#include "host/stale_uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wyrhost {

namespace {

// The module names them so (upload/upload_reception.cpp).
constexpr std::string_view kPrefix = ".wyr-upload-";
// Process start times are known to the second at best (the boot time is whole seconds): a
// file written this close to the start of its PID's process is taken as that process's.
constexpr int64_t kStartSlack = 2;

struct Candidate {
  std::string name;
  long pid;
  dev_t device;
  ino_t inode;
  int64_t written;  // seconds
};

// The PID of ".wyr-upload-PID-N", or -1 when the name is not one.
long PidOf(std::string_view name) {
  if (!name.starts_with(kPrefix)) return -1;
  name.remove_prefix(kPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || dash > 9) return -1;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != dash && (name[i] < '0' || name[i] > '9')) return -1;
  }
  return std::stol(std::string(name.substr(0, dash)));
}

bool Running(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// When the process with `pid` started, in seconds since the epoch; -1 when it cannot be told.
int64_t StartOf(long pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return -1;
  // Its name, in parentheses, may hold spaces and parentheses itself.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Fields 3 to 21 come before the start time, field 22.
  for (int i = 3; i <= 21; ++i) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return -1;
  std::ifstream system_stat("/proc/stat");
  int64_t boot = -1;
  for (std::string text; std::getline(system_stat, text);) {
    if (text.starts_with("btime ")) boot = std::stoll(text.substr(6));
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks_per_second <= 0) return -1;
  return boot + static_cast<int64_t>(ticks / static_cast<unsigned long long>(ticks_per_second));
}

// The (device, inode) pairs of `wanted` that some process holds open.
std::set<std::pair<dev_t, ino_t>> HeldOpen(const std::set<std::pair<dev_t, ino_t>>& wanted) {
  std::set<std::pair<dev_t, ino_t>> held;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return held;
  while (dirent* process = readdir(processes)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* open_files = opendir(fds.c_str());
    if (open_files == nullptr) continue;  // gone, or another user's
    while (dirent* fd = readdir(open_files)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st{};
      if (fstatat(dirfd(open_files), fd->d_name, &st, 0) != 0) continue;
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (wanted.count(id) != 0) held.insert(id);
    }
    closedir(open_files);
  }
  closedir(processes);
  return held;
}

}  // namespace

int RemoveStaleUploadFiles(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<Candidate> candidates;
  std::set<std::pair<dev_t, ino_t>> ids;
  while (dirent* entry = readdir(dir)) {
    const long pid = PidOf(entry->d_name);
    if (pid < 0) continue;
    struct stat st{};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    candidates.push_back({entry->d_name, pid, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec)});
    ids.insert({st.st_dev, st.st_ino});
  }
  int removed = 0;
  if (!candidates.empty()) {
    const std::set<std::pair<dev_t, ino_t>> held = HeldOpen(ids);
    for (const Candidate& c : candidates) {
      if (held.count({c.device, c.inode}) != 0) continue;
      if (Running(c.pid)) {
        const int64_t start = StartOf(c.pid);
        if (start < 0 || c.written >= start - kStartSlack) continue;
      }
      if (unlinkat(dirfd(dir), c.name.c_str(), 0) == 0) ++removed;
    }
  }
  closedir(dir);
  return removed;
}

}  // namespace wyrhost
