// The loopback stand-in of the cloud and of its task router that scripts/run
// starts when no cloud is configured, so that a person can try the whole
// workbench without an account anywhere:
//
//   kestro_standin [program [args...]]
//
// With a program, it starts it with KESTRO_CLOUD_API and
// KESTRO_ROUTER_ENDPOINT pointing here and KESTRO_STANDIN=1 (and without the
// token variables of another cloud), passes INT, TERM and HUP on to it, and
// ends when the program ends, with the program's exit status; the program
// gets TERM should the stand-in itself be killed. Without one it serves
// until interrupted.
//
// Every account of the machine can reach a loopback port, so both services
// answer only callers that know a random secret of this run, the first path
// segment of the addresses the program is handed. The addresses travel in
// the program's environment, which only its own account can read (never in
// a command line, which /proc shows to all), and the line printed names the
// ports alone. Both serve on one thread each with bounded connections and
// capped request heads, so no caller can make them hold much
// (wire_mock::LoopbackServer).
//
// What the cloud knows (accounts, projects, jobs and their tasks at the
// router, orders, designs) is kept in "standin.json" in the program's data
// folder (e2e::StateFile): read at the start, and written whole, flushed to
// the disk, before either service answers a request that changed it (a
// change that cannot be written is undone and answered 503, and the program
// sends it again); what the clock alone changed is written within a second,
// and at the end. So when the program is started again, after the window
// was closed or after a kill or a power cut, a job goes on where it was and
// a task whose result was taken in is never handed out again. The file is
// reached only through folders that are the user's alone (opened by
// descriptor, no link followed; a folder the user's private group may write
// is the user's); otherwise it says why and nothing is read or kept in that
// run.
// The secrets and ports are new on every run and never written.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <string>

#include "fake_cloud.hpp"
#include "kestro/credentials.hpp"
#include "kestro/wire_mock.hpp"

namespace {

using namespace kestro;

// 128 random bits as 32 hex digits; empty when the generator fails.
std::string run_secret() {
  std::uint8_t raw[16];
  if (!credentials::random_bytes(raw)) return {};
  return credentials::hex_encode(std::span<const std::uint8_t>(raw, sizeof raw));
}

int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by this thread alone, with sigwait below; the
  // servers' threads, started after this, never see them.
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  const std::string router_secret = run_secret(), cloud_secret = run_secret();
  if (router_secret.empty() || cloud_secret.empty()) {
    std::fprintf(stderr, "stand-in: no random bytes for the secret of this run\n");
    return 1;
  }
  // Declared before the services, so that they outlive their keeping. A
  // failed write is said once, and again only after one succeeded (the
  // services' threads and this one keep one at a time: FakeCloud::keep_with).
  e2e::StateFile kept(e2e::StateFile::default_path());
  bool said_unsaved = false;
  auto router = wire_mock::start(0, router_secret);
  if (!router) {
    std::fprintf(stderr, "stand-in: the task router cannot listen: %s\n", router.error().display().c_str());
    return 1;
  }
  // Nothing reads back what the services received: an all-day run keeps
  // none of it.
  router->with_state([](MockState& s) { s.keep_records = false; });
  // A project it does not know is not found, as on a real cloud.
  e2e::FakeCloud cloud(*router, {.secret = cloud_secret, .seeded_projects = false, .keep_requests = false});
  if (cloud.port() == 0) {
    std::fprintf(stderr, "stand-in: the cloud cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (const std::string note = kept.load(cloud); !note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  cloud.keep_with([&]() -> Status {
    auto saved = kept.save(cloud);
    if (!saved && !said_unsaved)
      std::fprintf(stderr,
                   "stand-in: what it knows cannot be kept in %s (%s); the changes asked for meanwhile are refused "
                   "(503) and undone\n",
                   kept.path().c_str(), saved.error().display().c_str());
    said_unsaved = !saved;
    return saved;
  });
  auto save = [&] { (void)cloud.keep_now(); };
  if (argc > 1) {
    std::printf(
        "No cloud configured: a stand-in cloud runs on http://127.0.0.1:%u and a task router on http://127.0.0.1:%u; "
        "both answer only the program started here; sign in with %s / %s\n",
        unsigned{cloud.port()}, unsigned{router->port}, std::string(e2e::kEmail).c_str(),
        std::string(e2e::kPassword).c_str());
  } else {
    // Serving alone: whoever started it points a program at these addresses.
    std::printf("A stand-in cloud runs on %s and a task router on %s; sign in with %s / %s\n", cloud.base().c_str(),
                router->base_url.c_str(), std::string(e2e::kEmail).c_str(), std::string(e2e::kPassword).c_str());
  }
  std::fflush(stdout);

  pid_t child = -1;
  if (argc > 1) {
    const pid_t parent = getpid();
    child = fork();
    if (child < 0) {
      std::perror("stand-in: fork");
      return 1;
    }
    if (child == 0) {
      pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      setenv("KESTRO_CLOUD_API", cloud.base().c_str(), 1);
      setenv("KESTRO_ROUTER_ENDPOINT", router->base_url.c_str(), 1);
      // The program names what it runs against (the settings' run mode).
      setenv("KESTRO_STANDIN", "1", 1);
      // Tokens meant for another cloud would stand in for the session the
      // person signs in with here.
      unsetenv("KESTRO_CLOUD_TOKEN");
      unsetenv("KESTRO_STAGING_TOKEN");
      execvp(argv[1], argv + 1);
      std::fprintf(stderr, "stand-in: cannot start %s\n", argv[1]);
      _exit(127);
    }
  }

  for (;;) {
    const timespec second{1, 0};
    const int sig = sigtimedwait(&handled, nullptr, &second);
    if (sig < 0) {
      if (errno == EAGAIN) save();
      continue;
    }
    if (sig == SIGCHLD) {
      int raw = 0;
      if (child > 0 && waitpid(child, &raw, WNOHANG) == child) {
        save();
        return status_of(raw);
      }
      continue;
    }
    if (child < 0) {
      save();
      return 128 + sig;
    }
    kill(child, sig);
  }
}
