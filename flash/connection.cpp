/*
 * Turns controller events into library calls and status updates, with connect() recording each
 * attempt's outcome in connected_.
 */
#include "flash/connection.h"

namespace corvane {

void Connection::connect(bool resetLamps) {
    if (library_.ConnectToBootloader() == -1) {
        host_.ShowControllerNotDetected();
        connected_ = false;
        return;
    }
    host_.ShowControllerDetected();
    connected_ = true;
    if (resetLamps) host_.ResetStageLamps();
}

void Connection::OnControllerFound() { connect(false); }

void Connection::OnControllerArrived() {
    // Returns 0 even without a connection, so there is nothing to check.
    library_.DisConnectBootloader();
    connect(true);
}

void Connection::OnControllerLeft() { host_.ShowControllerNotDetected(); }

}  // namespace corvane
