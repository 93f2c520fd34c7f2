// What a discovery service sends back, as locate-hosts reads it: "1,N,NAME" from the second
// generation, the bare name from the first. Shared by the one-shot ask and the sweep.
#ifndef LOCATE_HOSTS_REPLY_H
#define LOCATE_HOSTS_REPLY_H

#include <cerrno>
#include <cstdlib>
#include <string>

namespace locate_hosts
{
  struct Reply
  {
    std::string address;
    unsigned port = 0;
    bool has_number = false;
    unsigned long number = 0;
    std::string host;
  };

  /// A decimal number of digits only, at most `max`.
  inline bool parse_number (const char *text, unsigned long max, unsigned long &out)
  {
    if (text == nullptr || *text == '\0')
      return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul (text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-')
      return false;
    out = v;
    return true;
  }

  /// A reply is "1,N,NAME"; the first generation replies with the bare name.
  inline Reply parse_reply (const std::string &text)
  {
    Reply r;
    r.host = text;
    if (text.size () > 2 && text[0] == '1' && text[1] == ',')
      {
        std::size_t comma = text.find (',', 2);
        std::string digits = text.substr (2, comma == std::string::npos ? 0 : comma - 2);
        unsigned long n = 0;
        if (comma != std::string::npos && parse_number (digits.c_str (), 0xFFFFFFFFul, n))
          {
            r.has_number = true;
            r.number = n;
            r.host = text.substr (comma + 1);
          }
      }
    return r;
  }

  /// Host names come from the network: show control bytes as '?' rather than let them reach
  /// the terminal.
  inline std::string printable (const std::string &s)
  {
    std::string out = s;
    for (char &c : out)
      if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
        c = '?';
    return out;
  }
}

#endif
