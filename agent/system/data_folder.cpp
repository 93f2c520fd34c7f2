// The data folder on POSIX. PROGRAMDATA stands in for the platform's common application-data
// folder so that a service, or a test, can be pointed at a folder of its own.
#include "agent/system/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace agent_system
{
  std::string common_app_data ()
  {
    const char *env = std::getenv ("PROGRAMDATA");
    if (env == nullptr || *env == '\0')
      return "/var/lib";
    return env;
  }

  std::string data_folder ()
  {
    return common_app_data () + "/Velto-Agent";
  }

  bool create_folder (const std::string &path)
  {
    if (::mkdir (path.c_str (), 0755) == 0)
      return true;
    struct stat st;
    return errno == EEXIST && ::stat (path.c_str (), &st) == 0 && S_ISDIR (st.st_mode);
  }
}
