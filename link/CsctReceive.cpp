// CSCT-family receive.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::CheckCSCTDataOut() {}
void CBeiDouAcq::CheckCSCTInfo() {}
void CBeiDouAcq::CheckCSCTime() {}
