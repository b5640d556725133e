// Send-list entry framing and sentence tails.
#include "core/BeiDouAcq.h"

std::string CBeiDouAcq::FormatSendMsg(unsigned char*, int&, std::string strEntry, int, CFrameResult*) { return strEntry; }
void CBeiDouAcq::AddTailToGram(unsigned char*, int&) {}
