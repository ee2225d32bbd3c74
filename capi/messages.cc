// CAPI 1.1 message layouts: building requests and responses, reading indications.
#include "capi/monitor.h"
