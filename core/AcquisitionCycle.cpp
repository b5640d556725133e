// SingleStep: one pass of the channel's thread.
#include "core/BeiDouAcq.h"

void CBeiDouAcq::SingleStep() {}
