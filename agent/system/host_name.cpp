// Host name and computer name on POSIX: gethostname, and the node name cut the way the
// platform's NetBIOS-style computer name is (first label only, 15 characters at most).
#include "agent/system/host_name.h"

#include <cerrno>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace agent_system
{
  namespace
  {
    // Answers the two name queries through replaceable function pointers, which start at the
    // gethostname and uname readers below. host_name and computer_name forward to whichever source
    // is current, so a replacement takes effect from the next call. The pointers are process-wide
    // and unsynchronised, so set them before other threads ask for names.
    int system_host_name (char *name, std::size_t len)
    {
      return ::gethostname (name, len);
    }

    bool system_computer_name (char *name, unsigned long *size)
    {
      struct utsname uts;
      if (::uname (&uts) != 0)
        return false;
      std::size_t n = std::strcspn (uts.nodename, ".");
      if (n > 15)
        n = 15;
      // The terminator needs room too: a 20-character first label is cut to 15 and needs 16 bytes.
      // A caller with a smaller buffer gets that figure back in *size.
      if (size == nullptr || *size < n + 1)
        {
          if (size != nullptr)
            *size = static_cast<unsigned long> (n + 1);
          errno = ENAMETOOLONG;
          return false;
        }
      std::memcpy (name, uts.nodename, n);
      name[n] = '\0';
      *size = static_cast<unsigned long> (n);
      return true;
    }

    Host_Name_Source host_source = system_host_name;
    Computer_Name_Source computer_source = system_computer_name;
  }

  int host_name (char *name, std::size_t len)
  {
    return host_source (name, len);
  }

  bool computer_name (char *name, unsigned long *size)
  {
    return computer_source (name, size);
  }

  void set_host_name_sources (Host_Name_Source host, Computer_Name_Source computer)
  {
    host_source = host != nullptr ? host : system_host_name;
    computer_source = computer != nullptr ? computer : system_computer_name;
  }
}
