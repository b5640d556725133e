// RI-family receive.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::CheckRIDataOut() {}
void CBeiDouAcq::CheckRIReCertify() {}
void CBeiDouAcq::CheckRITime() {}
