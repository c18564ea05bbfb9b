/*
 * Cuts the calling process off from outside networks and runs Chromium as a child with a time
 * limit, handing its output back as strings. The namespace belongs to the calling thread and is
 * inherited by what it starts later, so isolation has to come before the launch. A run sends the
 * child's output to files, polls until it exits or the limit passes, kills what is left of its
 * process group, and then reads the files.
 */
#include "dashboard/browser.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace varnhold::dashboard::testing {

bool isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that writing them back adds IFF_UP and keeps the rest.
  // Loopback starts out down in a new namespace.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return up;
}

// Directories are the outer loop, so PATH order beats name order: a chromium-browser in an earlier
// directory wins over a chromium in a later one.
std::optional<std::string> find_chromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

BrowserRun run_chromium(const std::string& chromium, const std::vector<std::string>& args,
                        const std::filesystem::path& work, std::chrono::seconds limit) {
  // Numbers the runs of this process, so each gets its own profile and output files even when
  // callers share a work directory.
  static std::atomic<int> run_number{0};
  const auto dir = work / ("chromium-" + std::to_string(run_number++));
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {
      chromium,
      "--headless=new",
      "--no-sandbox",  // needed as root; the network namespace is the fence here
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--metrics-recording-only",
      "--no-pings",
      "--proxy-server=127.0.0.1:9",  // anything not on loopback goes to a closed port
      "--hide-scrollbars",
      "--force-device-scale-factor=1",
      "--enable-logging=stderr",
      "--v=0",
      "--user-data-dir=" + (dir / "profile").string(),
  };
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, so argv must not change between here and the
  // spawn.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  // Files instead of pipes: the child cannot stall on a full pipe while the loop below merely
  // polls.
  const auto out_path = dir / "stdout", err_path = dir / "stderr";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so its helpers go with it
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, chromium.c_str(), &files, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  BrowserRun run;
  // posix_spawn returns the error number instead of setting errno. exit_code stays at -1 here, as
  // at the time limit; err holds the reason.
  if (rc != 0) {
    run.err = std::string("cannot start ") + chromium + ": " + std::strerror(rc);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A death by signal is mapped as shells do it: signal 11 gives 128 + 11 = 139.
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);  // helpers left behind by the browser, if any
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace varnhold::dashboard::testing
