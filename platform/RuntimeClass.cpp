// The class registry behind CRuntimeClass::FromName.
#include "platform/RuntimeClass.h"

#include <map>
#include <mutex>

namespace {

// Maps class names to records owned by their registrants, under one mutex. Both statics are built
// on first use, so a library may register while it is still loading.
std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, const CRuntimeClass*>& Registry() {
    static std::map<std::string, const CRuntimeClass*> r;
    return r;
}

const CRuntimeClass kObjectClass{"CObject", "", nullptr};

}  // namespace

const CRuntimeClass* CObject::GetRuntimeClass() const {
    return &kObjectClass;
}

void RegisterRuntimeClass(const CRuntimeClass* pClass) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    Registry()[pClass->m_lpszClassName] = pClass;
}

void UnregisterRuntimeClass(const CRuntimeClass* pClass) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto it = Registry().find(pClass->m_lpszClassName);
    // If a later registration took over the name, the earlier class's removal must leave that
    // newer entry alone.
    if (it != Registry().end() && it->second == pClass)
        Registry().erase(it);
}

const CRuntimeClass* CRuntimeClass::FromName(const std::string& name) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto it = Registry().find(name);
    return it == Registry().end() ? nullptr : it->second;
}

CObject* CRuntimeClass::CreateObject(const std::string& name) {
    // The lock is released when FromName returns, so the creator runs without it and may use the
    // registry itself.
    const CRuntimeClass* p = FromName(name);
    return p ? p->CreateObject() : nullptr;
}
