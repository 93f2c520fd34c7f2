// The service's limits per requester and on its log (see request_limits.h).
#include "agent/service/request_limits.h"

#include <algorithm>

namespace
{
  std::uint64_t key_of (std::uint32_t address, std::uint16_t port)
  {
    // Widening before the shift keeps the address's top 16 bits; the port fills the low 16, so no
    // two requesters share a key. Address 0x0A4D0001 with port 0x2713 gives 0x0A4D00012713.
    return (static_cast<std::uint64_t> (address) << 16) | port;
  }

  constexpr auto drop_note_interval = std::chrono::minutes (1);
}

Locate_Source_Guard::Locate_Source_Guard (unsigned burst, unsigned per_second)
  : burst_ (burst), per_second_ (per_second)
{
}

// Finds the requester's entry or creates one, making room first if the table is full. The
// reference holds only until the next call, which may erase that entry.
Locate_Source_Guard::Entry &
Locate_Source_Guard::entry (std::uint32_t address, std::uint16_t port,
                            Locate_Clock::time_point now)
{
  std::uint64_t const key = key_of (address, port);
  auto found = entries_.find (key);
  if (found != entries_.end ())
    return found->second;

  if (entries_.size () >= capacity)
    {
      // Forget the requesters whose bucket is full again and whose note is old: they are as
      // good as new. At most one sweep a second, so that a flood from changing addresses
      // costs little; when nothing is idle, any requester makes room.
      if (now - swept_ >= std::chrono::seconds (1))
        {
          swept_ = now;
          auto const refill_time = std::chrono::duration<double> (burst_ / per_second_);
          for (auto i = entries_.begin (); i != entries_.end ();)
            {
              // Stored tokens are brought up to date only by take, so fullness is judged by time:
              // with burst 10 and 5 per second, even an empty bucket is full after 2 seconds.
              bool const full = now - i->second.refilled >= refill_time;
              bool const note_old = !i->second.ever_noted
                                    || now - i->second.noted >= drop_note_interval;
              i = full && note_old ? entries_.erase (i) : std::next (i);
            }
        }
      if (entries_.size () >= capacity)
        entries_.erase (entries_.begin ());
    }
  // A new requester starts with a full bucket; while ever_noted is false, the time in noted is
  // ignored.
  return entries_.emplace (key, Entry {burst_, now, now, false}).first->second;
}

bool Locate_Source_Guard::take (std::uint32_t address, std::uint16_t port,
                                Locate_Clock::time_point now)
{
  Entry &e = entry (address, port, now);
  double const elapsed = std::chrono::duration<double> (now - e.refilled).count ();
  e.tokens = std::min (burst_, e.tokens + elapsed * per_second_);
  // Moves on even when the answer is refused, since the elapsed time is already in tokens as a
  // fraction. At 2 per second, two refusals' worth of 0.25 s add up to one token.
  e.refilled = now;
  if (e.tokens < 1.0)
    return false;
  e.tokens -= 1.0;
  return true;
}

bool Locate_Source_Guard::drop_note_due (std::uint32_t address, std::uint16_t port,
                                         Locate_Clock::time_point now)
{
  // Only asks; the minute starts anew when the caller reports the logged line through drop_noted.
  Entry const &e = entry (address, port, now);
  return !e.ever_noted || now - e.noted >= drop_note_interval;
}

void Locate_Source_Guard::drop_noted (std::uint32_t address, std::uint16_t port,
                                      Locate_Clock::time_point now)
{
  Entry &e = entry (address, port, now);
  e.ever_noted = true;
  e.noted = now;
}

bool Locate_Log_Limit::allow (Locate_Clock::time_point now, unsigned long &held_back)
{
  held_back = 0;
  if (per_second_ == 0)
    return true;
  if (now - window_start_ >= std::chrono::seconds (1))
    {
      // The count is handed over once and then cleared. The rate is at least 1 here, so a nonzero
      // count always comes with a true result.
      held_back = held_back_;
      held_back_ = 0;
      written_ = 0;
      window_start_ = now;
    }
  if (written_ >= per_second_)
    {
      ++held_back_;
      return false;
    }
  ++written_;
  return true;
}
