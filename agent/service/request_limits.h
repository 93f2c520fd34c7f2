// Limits that keep the service from being turned against its own host or its neighbours: a
// small token bucket per requester (so two first-generation services cannot answer each
// other for ever), a once-a-minute note per requester of dropped datagrams, and a ceiling on
// the log lines that requests may cause.
#ifndef AGENT_SERVICE_REQUEST_LIMITS_H
#define AGENT_SERVICE_REQUEST_LIMITS_H

#include <chrono>
#include <cstdint>
#include <unordered_map>

using Locate_Clock = std::chrono::steady_clock;

/// Per requester (address and port): a bucket of answers and the time of its last drop note.
class Locate_Source_Guard
{
public:
  /// `burst` answers at once, refilled at `per_second`.
  Locate_Source_Guard (unsigned burst, unsigned per_second);

  /// Takes one answer from the requester's bucket; false when it is empty.
  bool take (std::uint32_t address, std::uint16_t port, Locate_Clock::time_point now);

  /// Whether a dropped datagram of this requester is due to be logged: once a minute at most.
  bool drop_note_due (std::uint32_t address, std::uint16_t port, Locate_Clock::time_point now);

  /// Records that the requester's drop was logged now.
  void drop_noted (std::uint32_t address, std::uint16_t port, Locate_Clock::time_point now);

  /// Requesters remembered at most; the longest idle ones make room for new ones.
  static constexpr std::size_t capacity = 4096;

private:
  struct Entry
  {
    double tokens;
    Locate_Clock::time_point refilled;
    Locate_Clock::time_point noted;
    bool ever_noted;
  };

  Entry &entry (std::uint32_t address, std::uint16_t port, Locate_Clock::time_point now);

  double burst_, per_second_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  Locate_Clock::time_point swept_;
};

/// At most `per_second` log lines about requests in each second; the lines held back are
/// counted and reported once the next second begins.
class Locate_Log_Limit
{
public:
  explicit Locate_Log_Limit (unsigned per_second) : per_second_ (per_second) {}

  /// Whether one more line may be written now. When a new second begins after lines were
  /// held back, `held_back` receives their number, to be reported before this line.
  bool allow (Locate_Clock::time_point now, unsigned long &held_back);

  /// 0 lifts the limit.
  void set_rate (unsigned per_second) { per_second_ = per_second; }
  unsigned rate () const { return per_second_; }

private:
  unsigned per_second_;
  Locate_Clock::time_point window_start_ {};
  unsigned written_ = 0;
  unsigned long held_back_ = 0;
};

#endif
