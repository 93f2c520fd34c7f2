// Where the discovery service keeps its two files: the machine-wide application-data folder
// ($PROGRAMDATA when set and not empty, else /var/lib) followed by "/Velto-Agent".
#ifndef AGENT_SYSTEM_DATA_FOLDER_H
#define AGENT_SYSTEM_DATA_FOLDER_H

#include <string>

namespace agent_system
{
  /// The machine-wide application-data folder, read afresh from the environment.
  std::string common_app_data ();

  /// The service's data folder, without a trailing separator.
  std::string data_folder ();

  /// Create the folder if it is missing (the last component only, as the platform does);
  /// returns whether it exists afterwards.
  bool create_folder (const std::string &path);
}

#endif
