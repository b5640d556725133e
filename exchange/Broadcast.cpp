// Station report broadcast and its daily log.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::SendBroadCast() {}
