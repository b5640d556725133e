// Buffered station replies.
#include "core/BeiDouAcq.h"

int CBeiDouAcq::ReturnAck(unsigned char*, int, CRTUDef*) { return 0; }
void CBeiDouAcq::SendBufferData() {}
void CBeiDouAcq::AddBufferData(CExByteArray&, CDateTime, std::string, int) {}
