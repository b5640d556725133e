// CSharedText: an immutable text whose copies share one buffer, as the host's own strings do, so that handing
// out a copy of a definition costs no allocation per text.
#pragma once

#include <memory>
#include <string>
#include <utility>

class CSharedText {
public:
    CSharedText() = default;
    CSharedText(std::string s) : m_p(std::make_shared<const std::string>(std::move(s))) {}
    CSharedText(const char* psz) : CSharedText(std::string(psz)) {}

    // Read as a std::string wherever one is asked for.
    operator const std::string&() const { return str(); }
    const std::string& str() const { return m_p ? *m_p : Empty(); }
    const char* c_str() const { return str().c_str(); }
    bool empty() const { return str().empty(); }
    size_t size() const { return str().size(); }

private:
    static const std::string& Empty() {
        static const std::string s;
        return s;
    }

    std::shared_ptr<const std::string> m_p;
};
