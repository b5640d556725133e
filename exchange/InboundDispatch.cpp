// Inbound dispatch of station messages.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::ProcessData(CExByteArray&) {}
