#pragma once
// What an isp_session is: the session behind the handle, and the copies of
// the texts it handed out, which stay valid until the next call that hands
// out the same text.
#include <memory>
#include <string>
#include <utility>

#include "ispdll.h"
#include "ispdll/src/session.h"

struct isp_session {
    explicit isp_session(std::unique_ptr<isp::Links> links) : session(isp::Names::Session, std::move(links)) {}
    isp::Session session;
    std::string error, reason, notes;
};
