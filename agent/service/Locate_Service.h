// The discovery service object that an ACE host loads: the endpoint of Locate_Handler_T,
// started by init from the service's argument vector.
#ifndef AGENT_SERVICE_LOCATE_SERVICE_H
#define AGENT_SERVICE_LOCATE_SERVICE_H

#include "agent/service/Locate_Handler_T.h"

#include <ace/Service_Object.h>

#ifndef LOCATOR_FIRST_GENERATION
#  define LOCATOR_FIRST_GENERATION 0
#endif

#if LOCATOR_FIRST_GENERATION
#  define LOCATOR_DEFAULT_PORT 10001
#else
#  define LOCATOR_DEFAULT_PORT 10003
#endif

class Locate_Service : public Locate_Handler_T<ACE_Service_Object>
{
public:
  /// argv[0] is a leading word and never an option; then "-p N", "--port N" or "--port=N",
  /// the last one counting; "-a ADDRESS" / "--address ADDRESS" to listen on one local IPv4
  /// address only, "-i NAME" / "--interface NAME" on one interface only. Returns 0 when
  /// listening, -1 otherwise.
  int init (int argc, ACE_TCHAR *argv[]) override;
};

extern "C" ACE_Service_Object *_make_Locate_Service (ACE_Service_Object_Exterminator *gobbler);

#endif
