// The host's name as the discovery service reports it: the resolver's host name, or the
// machine's computer name (the node name cut at the first dot and to 15 characters).
// Both sources can be replaced, so that the service's fallback rules can be exercised.
#ifndef AGENT_SYSTEM_HOST_NAME_H
#define AGENT_SYSTEM_HOST_NAME_H

#include <cstddef>

namespace agent_system
{
  /// Same contract as POSIX gethostname: 0 on success, -1 with errno set on failure
  /// (a name that does not fit in `len` bytes with its terminator is a failure).
  int host_name (char *name, std::size_t len);

  /// The computer name, at most 15 characters. `size` holds the buffer size on entry and the
  /// length written (without terminator) on success. Returns false with errno set on failure,
  /// leaving the buffer untouched when the name does not fit.
  bool computer_name (char *name, unsigned long *size);

  using Host_Name_Source = int (*) (char *, std::size_t);
  using Computer_Name_Source = bool (*) (char *, unsigned long *);

  /// Replace the sources (null restores the system's); for tests.
  void set_host_name_sources (Host_Name_Source host, Computer_Name_Source computer);
}

#endif
