// The framework's object root, run-time class records and the class registry (creation by name).
#pragma once

#include <string>

#include "platform/Export.h"

class CObject;

struct VRX_EXPORT CRuntimeClass {
    const char* m_lpszClassName;
    const char* m_lpszBaseClassName;
    CObject* (*m_pfnCreateObject)();

    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
    // The registered class of that name, or nullptr.
    static const CRuntimeClass* FromName(const std::string& name);
    static CObject* CreateObject(const std::string& name);
};

// Classes join the registry when their library loads and leave it when it unloads.
VRX_EXPORT void RegisterRuntimeClass(const CRuntimeClass* pClass);
VRX_EXPORT void UnregisterRuntimeClass(const CRuntimeClass* pClass);

class VRX_EXPORT CObject {
public:
    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    // Persistence and diagnostic slots.
    virtual void Serialize() {}
    virtual void AssertValid() const {}
    virtual void Dump() const {}
};

// The framework's thread class; the host runs a channel object through these three.
class VRX_EXPORT CWinThread : public CObject {
public:
    CWinThread() = default;
    explicit CWinThread(void* pParentWnd) : m_pParentWnd(pParentWnd) {}
    virtual bool InitInstance() { return true; }
    virtual int Run() { return 0; }
    virtual int ExitInstance() { return 0; }

protected:
    void* m_pParentWnd = nullptr;
};
