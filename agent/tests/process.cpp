// Child processes for the end-to-end tests (see process.h).
#include "process.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace agent_test
{
  namespace
  {
    // Runs programs as child processes in two ways: a Child stays in the background until it is
    // stopped or destroyed, while run() gathers a command's standard output under a time limit.
    // Both fork, redirect the descriptors and finish in exec_child, which either becomes the
    // program or exits with 127. Both then collect the exit status through wait_for.
    [[noreturn]] void exec_child (const std::vector<std::string> &argv)
    {
      std::vector<char *> args;
      for (const std::string &a : argv)
        args.push_back (const_cast<char *> (a.c_str ()));
      args.push_back (nullptr);
      ::execvp (args[0], args.data ());
      ::_exit (127);
    }

    /// Waits up to `ms` for the child to end; its exit status, or -1 if it is still running.
    int wait_for (int pid, int ms, bool &ended)
    {
      ended = false;
      // Polls in steps of 10 ms; with `ms` 0 it checks exactly once, which running() uses to avoid
      // blocking.
      for (int waited = 0;; waited += 10)
        {
          int status = 0;
          int r = ::waitpid (pid, &status, WNOHANG);
          if (r == pid)
            {
              ended = true;
              // A child ended by a signal also gives -1, so only `ended` tells it from one still
              // running.
              return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            }
          if (r < 0 || waited >= ms)
            return -1;
          ::usleep (10 * 1000);
        }
    }
  }

  Child::Child (const std::vector<std::string> &argv, const Spawn_Options &options)
  {
    pid_ = ::fork ();
    if (pid_ < 0)
      throw std::runtime_error ("fork failed");
    if (pid_ == 0)
      {
        for (const auto &[k, v] : options.env)
          ::setenv (k.c_str (), v.c_str (), 1);
        if (options.cwd && ::chdir (options.cwd->c_str ()) != 0)
          ::_exit (126);
        int in = ::open ("/dev/null", O_RDONLY);
        ::dup2 (in, 0);
        if (options.output)
          {
            int out = ::open (options.output->c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2 (out, 1);
            ::dup2 (out, 2);
          }
        exec_child (argv);
      }
  }

  Child::~Child ()
  {
    stop ();
  }

  bool Child::running ()
  {
    if (pid_ <= 0)
      return false;
    bool ended = false;
    wait_for (pid_, 0, ended);
    // Once reaped, the pid may be given to another process, so it is dropped here and stop()
    // cannot signal a stranger.
    if (ended)
      pid_ = -1;
    return !ended;
  }

  void Child::stop ()
  {
    if (pid_ <= 0)
      return;
    bool ended = false;
    ::kill (pid_, SIGTERM);
    wait_for (pid_, 2000, ended);
    if (!ended)
      {
        ::kill (pid_, SIGKILL);
        wait_for (pid_, 2000, ended);
      }
    pid_ = -1;
  }

  Run_Result run (const std::vector<std::string> &argv, std::chrono::milliseconds limit)
  {
    int fds[2];
    if (::pipe (fds) != 0)
      throw std::runtime_error ("pipe failed");
    int pid = ::fork ();
    if (pid == 0)
      {
        ::close (fds[0]);
        ::dup2 (fds[1], 1);
        int in = ::open ("/dev/null", O_RDONLY);
        ::dup2 (in, 0);
        exec_child (argv);
      }
    ::close (fds[1]);
    Run_Result result;
    // A fixed end time: each poll gets only what is left, so a child that keeps writing cannot
    // extend the limit.
    auto const end = std::chrono::steady_clock::now () + limit;
    for (;;)
      {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds> (
                      end - std::chrono::steady_clock::now ()).count ();
        if (left <= 0)
          break;
        pollfd p {fds[0], POLLIN, 0};
        if (::poll (&p, 1, static_cast<int> (left)) <= 0)
          break;
        char buffer[4096];
        ssize_t n = ::read (fds[0], buffer, sizeof buffer);
        // A read of 0 means that the last write end is closed. This depends on the parent having
        // closed its own copy above; otherwise the loop would last until the limit.
        if (n <= 0)
          break;
        result.output.append (buffer, static_cast<std::size_t> (n));
      }
    ::close (fds[0]);
    bool ended = false;
    // Output can end slightly before the process does, so it gets up to another second to exit
    // before SIGKILL.
    result.status = wait_for (pid, 1000, ended);
    if (!ended)
      {
        ::kill (pid, SIGKILL);
        wait_for (pid, 2000, ended);
        result.status = -1;
      }
    return result;
  }

  std::string read_file (const std::filesystem::path &path)
  {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in (path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf ();
    return s.str ();
  }
}
