// Child processes for the end-to-end tests: started with their output in files or a pipe,
// always bounded in time, and ended by their own pid when the test is done.
#ifndef AGENT_TESTS_PROCESS_H
#define AGENT_TESTS_PROCESS_H

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent_test
{
  struct Spawn_Options
  {
    std::vector<std::pair<std::string, std::string>> env;  ///< set in the child
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> output;            ///< stdout and stderr go here
  };

  /// A running child; terminated (TERM, then KILL) when the object goes.
  class Child
  {
  public:
    Child (const std::vector<std::string> &argv, const Spawn_Options &options);
    ~Child ();
    Child (const Child &) = delete;
    Child &operator= (const Child &) = delete;
    bool running ();
    void stop ();
    int pid () const { return pid_; }

  private:
    int pid_ = -1;
  };

  struct Run_Result
  {
    int status = -1;  ///< exit status, or -1 when it did not exit in time or by itself
    std::string output;
  };

  /// Runs a command to its end, at most `limit` long, and returns its standard output.
  Run_Result run (const std::vector<std::string> &argv,
                  std::chrono::milliseconds limit = std::chrono::seconds (10));

  /// Polls `done` every 20 ms until it holds or `limit` runs out.
  template <class F>
  bool eventually (F done, std::chrono::milliseconds limit = std::chrono::seconds (5))
  {
    auto const end = std::chrono::steady_clock::now () + limit;
    for (;;)
      {
        if (done ())
          return true;
        if (std::chrono::steady_clock::now () >= end)
          return false;
        struct timespec ts {0, 20 * 1000 * 1000};
        ::nanosleep (&ts, nullptr);
      }
  }

  std::string read_file (const std::filesystem::path &path);
}

#endif
