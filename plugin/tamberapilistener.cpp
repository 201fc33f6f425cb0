#include "tamberapilistener.h"

#include "tamberapidevice.h"
#include "tamberthreadname.h"

TamberApiListener::TamberApiListener(TamberApiDevice* device, const QString& interfaceName)
    : device(device), threadName(interfaceName + QStringLiteral(" rx")) {}

TamberApiListener::~TamberApiListener() { stopThread(); }

bool TamberApiListener::isRunning() const { return running.load(); }

void TamberApiListener::setAdapterGone() { gone = true; }

void TamberApiListener::run() {
    device->readLoop();
    if (gone) emit adapterGone();
}

void TamberApiListener::startThread() {
    running.store(true);
    thread = std::thread([this] { run(); });
    tamberNameThread(thread, threadName);
}

void TamberApiListener::stopThread() {
    if (!thread.joinable()) return;
    running.store(false);
    // After the flag: a read the loop begins before it sees the flag ends
    // at once all the same.
    device->interruptRead();
    thread.join();
}
