// Terminal control and test sentences.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::WriteQSTA() {}
void CBeiDouAcq::QueryCSCTInfo() {}
void CBeiDouAcq::QueryCSCTime() {}
void CBeiDouAcq::SendCertification() {}
void CBeiDouAcq::WriteAckToWx() {}
void CBeiDouAcq::SendSelfPack() {}
void CBeiDouAcq::SendTestBroadCast() {}
void CBeiDouAcq::TestGetData() {}
void CBeiDouAcq::TestSaveChannelLog() {}
