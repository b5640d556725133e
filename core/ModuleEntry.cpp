// Load and unload of the shared module: the class joins the registry on load; on unload it leaves it and
// the kind "BEIDOU" is unregistered, whether or not a channel was ever made.
#include "core/BeiDouAcq.h"
#include "host/Channel.h"

namespace {

__attribute__((constructor)) void OnModuleLoad() {
    RegisterRuntimeClass(&CBeiDouAcq::classCBeiDouAcq);
}

__attribute__((destructor)) void OnModuleUnload() {
    CChannelInfo::Unregister("BEIDOU");
    UnregisterRuntimeClass(&CBeiDouAcq::classCBeiDouAcq);
}

}  // namespace
