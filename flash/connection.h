#pragma once
// The bootloader connection as it follows the controller: connect when it is
// found, reconnect when it arrives, and say on the status display whether it
// answered. The flag it keeps is the flash sequence's connection check.
#include "flash/isp_library.h"

namespace corvane {

// What the connection needs of the window's status display.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    virtual void ShowControllerDetected() = 0;
    virtual void ShowControllerNotDetected() = 0;
    virtual void ResetStageLamps() = 0;
};

class Connection {
public:
    Connection(IspLibrary &library, ConnectionHost &host) : library_(library), host_(host) {}

    // The controller was listed at start: connect, the lamps left alone.
    void OnControllerFound();
    // The controller arrived: drop the old connection, connect, and on
    // success turn the lamps red for a new flash.
    void OnControllerArrived();
    // The controller left: only the status says so; the flag keeps the last
    // attempt's outcome.
    void OnControllerLeft();

    // The last connection attempt succeeded.
    bool connected() const { return connected_; }

private:
    void connect(bool resetLamps);

    IspLibrary &library_;
    ConnectionHost &host_;
    bool connected_ = false;
};

}  // namespace corvane
