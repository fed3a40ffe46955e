#pragma once
// The library's sessions as the tools hold them: owned one way, closed once.
#include <memory>
#include <new>

#include "ispdll.h"

namespace tools {

struct SessionCloser {
    void operator()(isp_session *s) const { isp_session_close(s); }
};
using OwnedSession = std::unique_ptr<isp_session, SessionCloser>;

// A new session; std::bad_alloc when memory ran out.
inline OwnedSession openSession() {
    OwnedSession s(isp_session_open());
    if (!s) throw std::bad_alloc();
    return s;
}

}  // namespace tools
