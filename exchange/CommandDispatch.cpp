// Command dispatch and send pacing.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::SendCommand() {}
