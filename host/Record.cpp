// The process-wide recorder that station protocols book through.
#include "host/Record.h"

#include <atomic>

namespace {
std::atomic<IStationRecord*> g_pRecord{nullptr};
}

IStationRecord* GetStationRecord() {
    return g_pRecord.load(std::memory_order_acquire);
}

void SetStationRecord(IStationRecord* pRecord) {
    g_pRecord.store(pRecord, std::memory_order_release);
}
