// locate-hosts --sweep over a /24 of 254 discovery services, each the real plug-in under
// ace_netsvcs in a network namespace of its own on one bridge (root only). Every repetition
// is one whole sweep with the requester's neighbour table emptied first, so that each address
// is resolved as on a first sweep; the time is the whole process's, from start to exit. Beside
// it, the one-shot mode of the same tool given the 254 addresses at once (no pacing, no
// retries, the system's receive buffer, a fixed wait). The services run on one processor and
// the requester on another (--services-cpu, --requester-cpu).
#include "fleet.h"
#include "support.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

using namespace agent_test;

namespace
{
  constexpr std::size_t responders = 254;
  int requester_cpu = 14;
  int services_cpu = 15;
  Responder_Fleet *fleet = nullptr;

  /// Runs locate-hosts in the requester's namespace on its own processor; the whole
  /// process's wall time goes to `seconds`.
  Run_Result locate (const std::vector<std::string> &args, double &seconds)
  {
    std::vector<std::string> argv = {"taskset", "-c", std::to_string (requester_cpu)};
    std::vector<std::string> const in = fleet->in_requester ();
    argv.insert (argv.end (), in.begin (), in.end ());
    argv.insert (argv.end (), {AGENT_LOCATE_HOSTS, "--json", "-n", "SWEEPER"});
    argv.insert (argv.end (), args.begin (), args.end ());
    auto const start = std::chrono::steady_clock::now ();
    Run_Result r = run (argv, std::chrono::seconds (120));
    seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
    return r;
  }

  void count_sweep (benchmark::State &state, const nlohmann::json &report)
  {
    std::set<std::string> found;
    for (const auto &host : report["hosts"])
      found.insert (host["address"].get<std::string> ());
    state.counters["found"] = static_cast<double> (found.size ());
    state.counters["lost"] = static_cast<double> (responders - found.size ());
    state.counters["requests"] = report["requests"].get<double> ();
    state.counters["last_reply_ms"] = report["last_reply_ms"].is_null ()
                                        ? -1.0 : report["last_reply_ms"].get<double> ();
    state.counters["sweep_ms"] = report["elapsed_ms"].get<double> ();
  }
}

/// range(0): requests per second; range(1): receive buffer asked for (0: the system's).
static void BM_Sweep_254 (benchmark::State &state)
{
  for (auto _ : state)
    {
      fleet->forget_neighbours ();
      double seconds = 0;
      Run_Result const r = locate ({"--sweep", "10.77.0.0/24", "--rate",
                                    std::to_string (state.range (0)), "--receive-buffer",
                                    std::to_string (state.range (1))},
                                   seconds);
      if (r.status != 0)
        {
          state.SkipWithError ("the sweep found no host");
          return;
        }
      state.SetIterationTime (seconds);
      count_sweep (state, nlohmann::json::parse (r.output));
    }
}

/// The 254 addresses given at once to the one-shot mode, which waits its full second.
static void BM_One_Shot_254 (benchmark::State &state)
{
  std::vector<std::string> args = {"-t", "1000"};
  for (std::size_t i = 1; i <= responders; ++i)
    args.push_back ("10.77.0." + std::to_string (i));
  for (auto _ : state)
    {
      fleet->forget_neighbours ();
      double seconds = 0;
      Run_Result const r = locate (args, seconds);
      state.SetIterationTime (seconds);
      std::set<std::string> found;
      if (r.status == 0)
        for (const auto &reply : nlohmann::json::parse (r.output))
          found.insert (reply["address"].get<std::string> ());
      state.counters["found"] = static_cast<double> (found.size ());
      state.counters["lost"] = static_cast<double> (responders - found.size ());
    }
}

static double smallest (const std::vector<double> &v) { return *std::min_element (v.begin (), v.end ()); }
static double largest (const std::vector<double> &v) { return *std::max_element (v.begin (), v.end ()); }

BENCHMARK (BM_Sweep_254)->ArgNames ({"rate", "rcvbuf"})
  ->Args ({1000, 1 << 20})->Args ({10000, 1 << 20})->Args ({100000, 1 << 20})->Args ({100000, 0})
  ->UseManualTime ()->Unit (benchmark::kMillisecond)->Iterations (1)->Repetitions (9)
  ->ComputeStatistics ("min", smallest)->ComputeStatistics ("max", largest)
  ->ReportAggregatesOnly (true);
BENCHMARK (BM_One_Shot_254)
  ->UseManualTime ()->Unit (benchmark::kMillisecond)->Iterations (1)->Repetitions (9)
  ->ComputeStatistics ("min", smallest)->ComputeStatistics ("max", largest)
  ->ReportAggregatesOnly (true);

int main (int argc, char **argv)
{
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i)
    {
      if (std::strncmp (argv[i], "--requester-cpu=", 16) == 0)
        requester_cpu = std::atoi (argv[i] + 16);
      else if (std::strncmp (argv[i], "--services-cpu=", 15) == 0)
        services_cpu = std::atoi (argv[i] + 15);
      else
        args.push_back (argv[i]);
    }
  // Repetitions of the variants take turns, so that a drift of the machine meets them all.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert (args.begin () + 1, interleave);
  int count = static_cast<int> (args.size ());
  benchmark::Initialize (&count, args.data ());
  if (benchmark::ReportUnrecognizedArguments (count, args.data ()))
    return 2;
  if (::geteuid () != 0)
    {
      std::fprintf (stderr, "bench_sweep: the fleet's network namespaces need root\n");
      return 2;
    }

  Program_Data data;
  data.write_acl (u"\uFEFFSWEEPER\r\n");
  std::vector<Responder> list;
  for (std::size_t i = 1; i <= responders; ++i)
    {
      char name[16];
      std::snprintf (name, sizeof name, "agent-%03zu", i);
      list.push_back ({AGENT_PLUGIN, name});
    }
  Responder_Fleet net (list, data.folder ().parent_path (), services_cpu);
  if (!net.failed ().empty ())
    {
      std::fprintf (stderr, "bench_sweep: %s\n", net.failed ().c_str ());
      return 2;
    }
  fleet = &net;
  // The services take a moment to open their ports.
  bool const ready = eventually ([] {
    double seconds = 0;
    Run_Result const r = locate ({"--sweep", "10.77.0.0/24", "-t", "300", "--retries", "0"}, seconds);
    return r.status == 0 && nlohmann::json::parse (r.output)["hosts"].size () == responders;
  }, std::chrono::seconds (60));
  if (!ready)
    {
      std::fprintf (stderr, "bench_sweep: the fleet did not answer whole within a minute\n");
      return 2;
    }
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  return 0;
}
