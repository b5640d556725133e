// CST-family receive.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::CheckCSTDataOut() {}
void CBeiDouAcq::CheckStaAndSendMsg() {}
