// Relay forwarding.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::SendRelayData() {}
